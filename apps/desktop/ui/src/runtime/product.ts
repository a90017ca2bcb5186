/** The single source of the product's name and identifiers inside the user interface. */
export const productIdentity = {
  isPlaceholder: false,
  codename: "qx",
  displayName: "Orvandelle",
  bundleId: "io.orvandelle.desktop",
  keychainService: "io.orvandelle.desktop",
  virtualMic: {
    manufacturer: "Orvandelle",
    driverBundleName: "QXVirtualMic",
    driverBundleId: "io.orvandelle.desktop.driver",
    micName: "Orvandelle Mic",
    micUid: "io.orvandelle.desktop.virtualmic",
    feedName: "Orvandelle Feed",
    feedUid: "io.orvandelle.desktop.feed",
    windowsMicSuffix: "Virtual",
    windowsFeedSuffix: "do not select",
  },
} as const;

/** What the pages show of the product: {product}, {mic} and {feed} in texts. */
export const productInfo = {
  displayName: productIdentity.displayName,
  bundleId: productIdentity.bundleId,
  isPlaceholder: productIdentity.isPlaceholder,
  virtualMicName: productIdentity.virtualMic.micName,
  virtualFeedName: `${productIdentity.virtualMic.feedName} (${productIdentity.virtualMic.windowsFeedSuffix})`,
  /** The product's web address; a build may set its own with VITE_QX_WEB_ADDRESS. */
  webAddress: (import.meta.env.VITE_QX_WEB_ADDRESS as string | undefined) ?? "https://orvandelle.example",
} as const;

export type ProductInfo = typeof productInfo;
