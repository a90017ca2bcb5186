// The controls of a page that the user cannot reach, as a function the browser tests
// and the application's WebDriver tests both run in the page (the file holds one
// function expression and nothing else).
/**
 * The controls of the page that the user cannot reach: each visible button, link, field and
 * tab that is not inert must lie inside the window, uncovered, once the areas a user can
 * scroll up and down have brought it into view; nothing is scrolled sideways to reach it,
 * and nothing that the user cannot scroll (a clipped box moved by the browser does not
 * count).
 */
function unreachableControls() {
  const scrollsByUser = (el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowY);
  const problems = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > innerWidth + 1) problems.push(`page scrolls sideways: ${root.scrollWidth} > ${innerWidth}`);
  const controls = [...document.querySelectorAll("button, a[href], input, select, textarea, [role='tab'], [role='switch']")];
  for (const control of controls) {
    const first = control.getBoundingClientRect();
    // An inert control is out of the user's reach on purpose (what a clip cuts off).
    if (first.width === 0 || first.height === 0 || getComputedStyle(control).visibility === "hidden" || control.closest("[inert]") !== null) continue;
    control.scrollIntoView({ block: "nearest", inline: "nearest" });
    const name = `${control.tagName.toLowerCase()}${control.dataset.control ? `[${control.dataset.control}]` : ""} "${(control.getAttribute("aria-label") ?? control.textContent ?? "").trim().slice(0, 30)}"`;
    for (let el = control.parentElement; el !== null; el = el.parentElement) {
      if (el.scrollLeft !== 0 || (el.scrollTop !== 0 && !scrollsByUser(el))) {
        problems.push(`${name}: reached only by scrolling ${el.scrollLeft !== 0 ? "sideways" : "a box the user cannot scroll"}`);
        el.scrollLeft = 0;
        el.scrollTop = 0;
      }
    }
    if (window.scrollX !== 0) problems.push(`${name}: reached only by scrolling the page sideways`);
    const r = control.getBoundingClientRect();
    const inside = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
    const hit = inside ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
    if (!inside) problems.push(`${name}: at ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`);
    else if (hit === null || !(control.contains(hit) || hit.contains(control))) problems.push(`${name}: covered`);
  }
  return problems;
}
