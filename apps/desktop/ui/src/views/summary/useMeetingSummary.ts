// The summary state of one meeting: its detail record, the server's progress while notes
// are written, requests for notes and the to-dos ticked on this page.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  getMeeting,
  normalizeError,
  onMeetingUpdated,
  refreshMeetingSummary,
  requestMeetingSummary,
  setActionItemDone,
  type AppError,
  type MeetingDetail,
  type SummaryStatus,
} from "../../runtime";
import { reportError } from "../../state";
import { pollIntervalMs, pollLimitMs, replyOutdatesMeeting, summaryView, type SummaryView } from "./model";

export interface MeetingSummaryState {
  meeting: { data: MeetingDetail | null; error: AppError | null; reload(): void };
  /** Null until the meeting is loaded. */
  view: SummaryView | null;
  request(): void;
  requesting: boolean;
  isDone(recapIndex: number | null, done: boolean): boolean;
  setDone(recapIndex: number, done: boolean): void;
}

function logRefreshFailure(failure: unknown): void {
  const error = normalizeError(failure);
  console.info(`[summary] refresh failed: ${error.code}: ${error.message}`);
}

/** The summary state of the meeting `id` (nothing is loaded while it is null). */
export function useMeetingSummary(id: string | null): MeetingSummaryState {
  const [data, setData] = useState<MeetingDetail | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [reply, setReply] = useState<SummaryStatus | null>(null);
  const [requestError, setRequestError] = useState<string | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [ticks, setTicks] = useState<ReadonlyMap<number, boolean>>(new Map());
  const busy = useRef(false);
  // The id whose answers still count; answers for an earlier id are dropped.
  const current = useRef(id);
  current.current = id;

  // The meeting as last loaded, for the replies of the progress.
  const held = useRef<MeetingDetail | null>(null);

  const reload = useCallback(() => {
    if (id === null) return;
    getMeeting(id).then(
      (detail) => {
        if (current.current !== id) return;
        held.current = detail;
        setData(detail);
        setError(null);
        setTicks(new Map());
      },
      (failure: unknown) => {
        if (current.current === id) setError(normalizeError(failure));
      },
    );
  }, [id]);

  // A reply of the progress: held for the view; one whose state the meeting has not
  // caught up with has the meeting loaded again (not every change is announced).
  const takeProgress = useCallback(
    (status: SummaryStatus) => {
      if (current.current !== id) return;
      setReply(status);
      if (held.current !== null && replyOutdatesMeeting(held.current.summaryStatus, status)) reload();
    },
    [id, reload],
  );

  // A new meeting: forget what belonged to the last one, load it and ask for its progress once.
  useEffect(() => {
    held.current = null;
    setData(null);
    setError(null);
    setReply(null);
    setRequestError(null);
    setTicks(new Map());
    if (id === null) return;
    reload();
    refreshMeetingSummary(id).then(takeProgress, logRefreshFailure);
  }, [id, reload, takeProgress]);

  useEffect(() => {
    if (id === null) return;
    return onMeetingUpdated((updated) => {
      if (updated === id) reload();
    });
  }, [id, reload]);

  const view = useMemo(() => (data === null ? null : summaryView(data, reply, requestError)), [data, reply, requestError]);
  const poll = view?.poll === true;

  // While notes are being written: the progress every few seconds, for a limited time.
  useEffect(() => {
    if (!poll || id === null) return;
    const began = Date.now();
    const timer = setInterval(() => {
      if (Date.now() - began >= pollLimitMs) {
        clearInterval(timer);
        return;
      }
      refreshMeetingSummary(id).then(takeProgress, logRefreshFailure);
    }, pollIntervalMs);
    return () => clearInterval(timer);
  }, [poll, id, takeProgress]);

  const request = useCallback(() => {
    if (id === null || busy.current) return;
    busy.current = true;
    setRequesting(true);
    setRequestError(null);
    requestMeetingSummary(id)
      .then(
        (status) => {
          if (current.current !== id) return;
          setReply(status);
          reload();
        },
        (failure: unknown) => {
          if (current.current === id) setRequestError(normalizeError(failure).code);
        },
      )
      .finally(() => {
        busy.current = false;
        setRequesting(false);
      });
  }, [id, reload]);

  const isDone = useCallback((recapIndex: number | null, done: boolean) => (recapIndex === null ? done : (ticks.get(recapIndex) ?? done)), [ticks]);

  const setDone = useCallback(
    (recapIndex: number, done: boolean) => {
      if (id === null) return;
      const tick = (value: boolean) => setTicks((before) => new Map(before).set(recapIndex, value));
      tick(done);
      setActionItemDone({ meetingId: id, index: recapIndex, done }).catch((failure: unknown) => {
        if (current.current !== id) return;
        tick(!done);
        reportError(failure);
      });
    },
    [id],
  );

  return { meeting: { data, error, reload }, view, request, requesting, isDone, setDone };
}
