// The live subtitle stream: both sides' lines with the session's system lines, drawn in a
// window of the latest items that follows new lines until the user scrolls up.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { translate } from "../../i18n";
import type { Segment, SessionStatus } from "../../runtime";
import { sessionStore, settingsStore, shownTarget, useSegments } from "../../state";
import { SegmentText } from "../session/SegmentText";
import { speakerLabel } from "../shared/speakers";
import { elapsedClock } from "../shared/time";
import { followThresholdPx, sortedLines, streamWindowItems, systemLineText, type StreamItem, type StreamWindow } from "./model";
import { useSpeakerNumbers } from "./speakerNumbers";
import { systemLineStore, type SystemLine } from "./systemLines";
import { Icon } from "../shared/Icon";

interface SegmentRowProps {
  segment: Segment;
  stableLength: number | undefined;
  speakerName: string;
  /** "· spoken in …" for the user's own spoken lines, else null. */
  spokenLabel: string | null;
}

/** One line; redrawn only when its segment, stable length, speaker name or spoken label changes. */
const SegmentRow = memo(function SegmentRow({ segment, stableLength, speakerName, spokenLabel }: SegmentRowProps) {
  const partial = segment.stability === "partial";
  const own = segment.stream === "me";
  const hasTranslation = shownTarget(segment) !== "";
  return (
    <div className={own ? "live-row own" : "live-row"} data-key={segment.id} data-stream={segment.stream} data-stability={segment.stability}>
      <div className="live-row-meta">
        <span className="live-row-speaker">{speakerName}</span>
        <span className="live-row-time">{elapsedClock(segment.startMs)}</span>
        {spokenLabel !== null && <span className="live-row-spoken">{spokenLabel}</span>}
        {partial && (
          <span className="speaking-dots" role="img" aria-label={translate("session.speakingNow")}>
            <span />
            <span />
            <span />
          </span>
        )}
      </div>
      {/* Each line takes its direction from its own text (the original has its own). */}
      <div className="live-row-body" dir="auto">
        {hasTranslation && <SegmentText className="live-row-translation" segment={segment} stableLength={stableLength} />}
        {segment.sourceText !== "" && (
          <div className="live-row-original" dir="auto">{partial ? `${segment.sourceText}…` : segment.sourceText}</div>
        )}
      </div>
    </div>
  );
});

function SystemRow({ line }: { line: SystemLine }) {
  return (
    <div className="live-system-row" data-key={line.id} data-event={line.event.kind}>
      <span className="live-row-time">{elapsedClock(line.atMs)}</span>
      <span>{systemLineText(line)}</span>
    </div>
  );
}

/** The first drawn row whose bottom is below the top of the scroller, with its top; null when none. */
function rowAtTop(scroller: HTMLElement): { key: string; top: number } | null {
  const top = scroller.getBoundingClientRect().top;
  for (const row of scroller.querySelectorAll<HTMLElement>("[data-key]")) {
    const box = row.getBoundingClientRect();
    if (box.bottom > top) return { key: row.dataset.key ?? "", top: box.top };
  }
  return null;
}

function scrollToBottom(scroller: HTMLElement | null): void {
  if (scroller !== null) scroller.scrollTop = scroller.scrollHeight;
}

export function SubtitleStream({ status }: { status: SessionStatus }) {
  const { segments, revision } = useSegments();
  const stableLength = useStore(sessionStore, (s) => s.stableLength);
  const lines = useStore(systemLineStore, (s) => s.lines);
  const voiceClone = useStore(settingsStore, (s) => s.settings?.voiceCloneEnabled === true && s.settings.voiceCloneConsentUnixMs !== null);

  const timeOrdered = useMemo(() => sortedLines(lines), [lines]);
  const order = useSpeakerNumbers();

  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const followingRef = useRef(true);
  const [anchorKey, setAnchorKey] = useState<string | null>(null);
  // Only the drawn items are built, on each change of the lines (`revision` counts the
  // changes the store makes to the same list).
  const drawn = useMemo(
    () => streamWindowItems(segments, timeOrdered, following ? null : anchorKey),
    [segments, revision, timeOrdered, following, anchorKey],
  );
  const { start, items: shown } = drawn;
  const firstShownKey = useRef<string | null>(null);
  firstShownKey.current = shown[0]?.key ?? null;
  // The row kept in place while earlier rows are drawn above it.
  const keepInPlace = useRef<{ key: string; top: number } | null>(null);

  const follow = useCallback((on: boolean) => {
    followingRef.current = on;
    setFollowing(on);
    setAnchorKey(on ? null : firstShownKey.current);
  }, []);

  const onScroll = () => {
    const el = scroller.current;
    if (el === null) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const now = distance < followThresholdPx;
    if (now !== followingRef.current) follow(now);
  };

  // Keeps the latest in view while following; after earlier rows came in, keeps the row
  // that was at the top where it was.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el === null) return;
    const kept = keepInPlace.current;
    keepInPlace.current = null;
    if (followingRef.current) {
      scrollToBottom(el);
    } else if (kept !== null) {
      const row = [...el.querySelectorAll<HTMLElement>("[data-key]")].find((r) => r.dataset.key === kept.key);
      if (row !== undefined) el.scrollTop += row.getBoundingClientRect().top - kept.top;
    }
  }, [drawn, start]);

  // Size changes (a growing line, a narrower window) keep the latest in view while following.
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (followingRef.current) scrollToBottom(scroller.current);
    });
    if (scroller.current !== null) observer.observe(scroller.current);
    if (content.current !== null) observer.observe(content.current);
    return () => observer.disconnect();
  }, []);

  const startRef = useRef(start);
  startRef.current = start;
  const drawnRef = useRef<StreamWindow>(drawn);
  drawnRef.current = drawn;
  const loadEarlier = useCallback(() => {
    const el = scroller.current;
    if (el === null || followingRef.current || startRef.current === 0) return;
    keepInPlace.current = rowAtTop(el);
    setAnchorKey(drawnRef.current.earlierKey);
  }, []);

  // A new sentinel element for each window start, so that the observer reports it at once
  // when it is still in view after earlier rows came in.
  const sentinel = useCallback(
    (element: HTMLDivElement | null) => {
      if (element === null || typeof IntersectionObserver === "undefined") return;
      const observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((entry) => entry.isIntersecting)) loadEarlier();
        },
        { root: scroller.current },
      );
      observer.observe(element);
      return () => observer.disconnect();
    },
    [loadEarlier],
  );

  const jumpToLatest = () => {
    follow(true);
    requestAnimationFrame(() => scrollToBottom(scroller.current));
  };

  const speakerName = (segment: Segment) => (segment.stream === "me" ? translate("live.me") : speakerLabel(segment, order));
  const spokenLabel = (segment: Segment) =>
    segment.stream === "me" && segment.spoken
      ? `· ${translate(voiceClone ? "session.spokenWithYourVoice" : "session.spokenStandardVoice")}`
      : null;

  return (
    <div className="live-stream-holder">
      <div
        ref={scroller}
        className="live-stream"
        role="log"
        aria-label={translate("live.stream.label")}
        data-following={following}
        data-start={start}
        onScroll={onScroll}
      >
        <div ref={content} className="live-stream-content">
          {/* Only while the user reads back: following, the window moves with every line, and a
              sentinel (with its observer) for each would reveal nothing. */}
          {start > 0 && !following && <div key={start} ref={sentinel} className="live-stream-sentinel" aria-hidden="true" />}
          {drawn.total === 0 && (
            <p className="live-stream-empty">{translate(status === "starting" ? "live.stream.connecting" : "live.stream.waiting")}</p>
          )}
          {shown.map((item: StreamItem) =>
            item.kind === "system" ? (
              <SystemRow key={item.key} line={item.line} />
            ) : (
              <SegmentRow
                key={item.key}
                segment={item.segment}
                stableLength={stableLength[item.segment.id]}
                speakerName={speakerName(item.segment)}
                spokenLabel={spokenLabel(item.segment)}
              />
            ),
          )}
        </div>
      </div>
      {!following && (
        <button type="button" className="live-jump" onClick={jumpToLatest}>
          {translate("live.jumpToLatest")} <Icon name="arrowDown" />
        </button>
      )}
    </div>
  );
}
