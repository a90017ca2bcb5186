// The question before the user's own voice is used for the translated speech.
import { useState } from "react";
import { translate } from "../../i18n";
import { Dialog } from "./Dialog";
import { Icon } from "./Icon";

/** Asks for consent; `onAnswer(true)` once the user ticked the box and agreed, `onAnswer(false)` for the standard voice or a dismiss. */
export function VoiceConsentDialog({ onAnswer, className }: { onAnswer(agreed: boolean): void; className?: string }) {
  const [checked, setChecked] = useState(false);
  return (
    <Dialog label={translate("settings.speak.voice.dialogTitle")} onDismiss={() => onAnswer(false)} className={className}>
      <div className="live-consent-icon">
        <Icon name="mic" />
      </div>
      <h2>{translate("settings.speak.voice.dialogTitle")}</h2>
      <p>{translate("settings.speak.voice.dialogBody")}</p>
      <label className="live-consent-check">
        <input type="checkbox" checked={checked} onChange={(event) => setChecked(event.target.checked)} />
        {translate("settings.speak.voice.consent")}
      </label>
      <div className="dialog-actions">
        <button type="button" className="plain" data-control="useStandard" onClick={() => onAnswer(false)}>
          {translate("settings.speak.voice.useStandard")}
        </button>
        <button type="button" className="primary" data-control="agree" disabled={!checked} onClick={() => onAnswer(true)}>
          {translate("settings.speak.voice.agreeAndEnable")}
        </button>
      </div>
    </Dialog>
  );
}
