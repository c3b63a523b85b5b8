// The frame's log buffers as feeds, one per pier path, each with its own watchers: a batch of lines
// draws the log box that shows that ship's log and nothing else of the page (the frame and the
// cards hold only the feed, which stays the same object).
import { useEffect, useReducer, useRef } from "preact/hooks";

import { appendLogLines, EMPTY_LOG, type LogBuffer } from "./logBuffer";

export interface LogFeed {
  // The buffer now; a new object whenever lines have come.
  current(): LogBuffer;
  // Calls `changed` after each batch that brings this feed lines; answers the release.
  watch(changed: () => void): () => void;
}

interface Entry {
  buffer: LogBuffer;
  readonly watchers: Set<() => void>;
  readonly feed: LogFeed;
}

export class LogFeeds {
  // Keyed by pier path; a Map, since a pier path is outside text and may be any string.
  private readonly entries = new Map<string, Entry>();

  // The feed of one pier, the same object every time it is asked for.
  feed(pier: string): LogFeed {
    return this.entry(pier).feed;
  }

  // Takes one batch of lines grouped by pier path, then tells the watchers of the piers that got
  // lines.
  add(arrived: ReadonlyMap<string, readonly string[]>): void {
    const told: Entry[] = [];
    for (const [pier, lines] of arrived) {
      if (lines.length === 0) continue;
      const e = this.entry(pier);
      e.buffer = appendLogLines(e.buffer, lines);
      told.push(e);
    }
    for (const e of told) for (const fn of [...e.watchers]) fn();
  }

  private entry(pier: string): Entry {
    let e = this.entries.get(pier);
    if (!e) {
      const made: Entry = {
        buffer: EMPTY_LOG,
        watchers: new Set(),
        feed: {
          current: () => made.buffer,
          watch: (changed) => {
            const own = () => changed();
            made.watchers.add(own);
            return () => made.watchers.delete(own);
          },
        },
      };
      this.entries.set(pier, made);
      e = made;
    }
    return e;
  }
}

const NEVER = () => () => {};

// A feed of lines that do not change.
export function fixedLog(lines: readonly string[], first = 0): LogFeed {
  const buffer: LogBuffer = { first, lines };
  return { current: () => buffer, watch: NEVER };
}

// The feed's buffer, drawn again by the view that asks whenever the feed takes lines.
export function useLogFeed(feed: LogFeed): LogBuffer {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const buffer = feed.current();
  const drawn = useRef(buffer);
  drawn.current = buffer;
  useEffect(() => {
    const changed = () => {
      if (feed.current() !== drawn.current) redraw(0);
    };
    const release = feed.watch(changed);
    // Lines that came between the draw and the watch.
    changed();
    return release;
  }, [feed]);
  return buffer;
}
