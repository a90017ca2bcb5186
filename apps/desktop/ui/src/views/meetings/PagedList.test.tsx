// The paged window hook with its edges: a failed load shows at its edge with a retry that
// repeats the same direction, and a reply for inputs that changed meanwhile is dropped.
import { act } from "react";
import { beforeAll, beforeEach, expect, it } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { loadLocale, setLocale } from "../../i18n";
import { ListEdge, usePagedWindow } from "./PagedList";
import type { PageReply, PageRequest } from "./pagedWindow";

const dom = useDomRoot();
beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

interface Call {
  inputs: string;
  request: PageRequest;
  resolve(reply: PageReply<string>): void;
  reject(error: unknown): void;
}

function List({ inputs, calls }: { inputs: string; calls: Call[] }) {
  const fetch = (request: PageRequest) =>
    new Promise<PageReply<string>>((resolve, reject) => calls.push({ inputs, request, resolve, reject }));
  const handle = usePagedWindow(fetch, { pageSize: 2, maxHeld: 4 }, inputs);
  return (
    <div>
      {handle.window.items.map((item) => (
        <p key={item} data-key={item}>
          {item}
        </p>
      ))}
      <ListEdge side="after" handle={handle} showsFirst />
    </div>
  );
}

const rows = () => [...dom.host.querySelectorAll("[data-key]")].map((r) => r.textContent);
const button = (name: string) => [...dom.host.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLButtonElement;
const settle = (call: Call | undefined, reply: PageReply<string> | Error) =>
  act(async () => (reply instanceof Error ? call?.reject({ code: "io", message: reply.message }) : call?.resolve(reply)));

it("a failed load shows its error and a retry at the edge; the retry repeats the same page", async () => {
  const calls: Call[] = [];
  await dom.render(<List inputs="a" calls={calls} />);
  expect(dom.host.textContent).toContain("Loading…");
  await settle(calls[0], { items: ["a0", "a1"], total: 5 });
  expect(rows()).toEqual(["a0", "a1"]);

  await act(async () => button("Load more").click());
  expect(calls[1]?.request).toEqual({ offset: 2, limit: 2 });
  await settle(calls[1], new Error("disk unplugged"));
  expect(dom.host.querySelector('[role="alert"]')?.textContent).toBe("Something went wrong. Please try again.");
  expect(rows()).toEqual(["a0", "a1"]);

  await act(async () => button("Retry").click());
  expect(calls[2]?.request).toEqual({ offset: 2, limit: 2 });
  await settle(calls[2], { items: ["a2", "a3"], total: 5 });
  expect(rows()).toEqual(["a0", "a1", "a2", "a3"]);
  expect(dom.host.querySelector('[role="alert"]')).toBeNull();
});

it("a reply for inputs that changed meanwhile is dropped", async () => {
  const calls: Call[] = [];
  await dom.render(<List inputs="old" calls={calls} />);
  await dom.render(<List inputs="new" calls={calls} />);
  expect(calls.map((c) => c.inputs)).toEqual(["old", "new"]);
  await settle(calls[1], { items: ["new0"], total: 1 });
  await settle(calls[0], { items: ["old0", "old1"], total: 9 });
  expect(rows()).toEqual(["new0"]);
});
