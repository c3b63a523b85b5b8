// A stand-in for the native side in unit tests. It records every call and leaves each one
// pending until the test answers it, so a test can answer late, out of order, or not at all; it
// emits events to the page's listeners and counts the live subscriptions.
//
//   const fake = installFakeBridge();          // in a test, after the set-up's reset
//   render(<AppShell />);
//   await fake.answer("get_running_ships", [ship]);
//   fake.emit("ship-log", { pier_path: "/p", line: "hi" });
//   expect(fake.liveSubscriptions()).toBe(0);  // after unmount
//
// Answers resolve inside act(), so what the page does with them is on screen when `answer`
// returns. `respond` answers calls of one command automatically, for commands a test does not
// look at.
import { act } from "@testing-library/preact";

import { setBridge, type BridgeBackend } from "../bridge";

// An answer travels through a few awaits in the page (the bridge, the frame, the view) before
// it shows: let them all run before act() renders. Microtasks only, so fake timers stay still.
const ANSWER_HOPS = 20;

async function settleInAct(settle: () => void): Promise<void> {
  await act(async () => {
    settle();
    for (let i = 0; i < ANSWER_HOPS; i++) await Promise.resolve();
  });
}

export class FakeCall {
  settled = false;

  constructor(
    readonly cmd: string,
    readonly args: Record<string, unknown>,
    private readonly resolveFn: (value: unknown) => void,
    private readonly rejectFn: (error: unknown) => void,
  ) {}

  // Answers the call; the page's effects of the answer have run when this settles.
  async resolve(value?: unknown): Promise<void> {
    this.settle();
    await settleInAct(() => this.resolveFn(value === undefined ? null : value));
  }

  // Fails the call with an error text, as the native side fails a command.
  async reject(error: unknown): Promise<void> {
    this.settle();
    await settleInAct(() => this.rejectFn(error));
  }

  private settle(): void {
    if (this.settled) throw new Error(`${this.cmd} was answered twice`);
    this.settled = true;
  }
}

type Responder = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements BridgeBackend {
  readonly calls: FakeCall[] = [];
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly batchListeners = new Map<string, Set<(payloads: unknown[]) => void>>();
  private readonly responders = new Map<string, { ok: boolean; fn: Responder }>();

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call = new FakeCall(cmd, structuredClone(args ?? {}), resolve, reject);
      this.calls.push(call);
      const auto = this.responders.get(cmd);
      if (auto) {
        call.settled = true;
        let out: unknown;
        try {
          out = auto.fn(call.args);
        } catch (e) {
          reject(e);
          return;
        }
        if (auto.ok) resolve(out === undefined ? null : out);
        else reject(out);
      }
    });
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    // Each subscription is its own entry, even for the same handler twice.
    const entry = (payload: unknown) => handler(payload);
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(entry);
    return () => {
      this.listeners.get(event)?.delete(entry);
    };
  }

  listenBatches(event: string, handler: (payloads: unknown[]) => void): () => void {
    const entry = (payloads: unknown[]) => handler(payloads);
    if (!this.batchListeners.has(event)) this.batchListeners.set(event, new Set());
    this.batchListeners.get(event)!.add(entry);
    return () => {
      this.batchListeners.get(event)?.delete(entry);
    };
  }

  // ---- for the tests ----

  // Every call of `cmd` so far, answered or not.
  callsOf(cmd: string): FakeCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // The calls still waiting for an answer, of one command or of all.
  pending(cmd?: string): FakeCall[] {
    return this.calls.filter((c) => !c.settled && (cmd === undefined || c.cmd === cmd));
  }

  // The oldest pending call of `cmd`; fails the test when there is none.
  next(cmd: string): FakeCall {
    const call = this.pending(cmd)[0];
    if (!call) throw new Error(`no pending call of ${cmd}; calls so far: ${this.calls.map((c) => c.cmd).join(", ")}`);
    return call;
  }

  // Answers the oldest pending call of `cmd`.
  answer(cmd: string, value?: unknown): Promise<void> {
    return this.next(cmd).resolve(value);
  }

  // Fails the oldest pending call of `cmd` with `error`.
  fail(cmd: string, error: unknown): Promise<void> {
    return this.next(cmd).reject(error);
  }

  // From now on answers every call of `cmd` at once with fn(args) (or a fixed value).
  respond(cmd: string, value: unknown | Responder): void {
    const fn = typeof value === "function" ? (value as Responder) : () => value;
    this.responders.set(cmd, { ok: true, fn });
  }

  // From now on fails every call of `cmd` at once with the error text.
  respondError(cmd: string, error: string): void {
    this.responders.set(cmd, { ok: false, fn: () => error });
  }

  // Delivers an event to every live listener of its name, inside act(), as a batch of its own.
  emit(event: string, payload: unknown): void {
    this.emitBatch([[event, payload]]);
  }

  // Delivers events as the native side does, in one batch inside one act(): each to the listeners
  // of its name in order, then to the batch listeners their payloads of the batch.
  emitBatch(events: ReadonlyArray<readonly [string, unknown]>): void {
    act(() => {
      const grouped = new Map<string, unknown[]>();
      for (const [event, payload] of events) {
        for (const fn of [...(this.listeners.get(event) ?? [])]) fn(payload);
        if (!grouped.has(event)) grouped.set(event, []);
        grouped.get(event)!.push(payload);
      }
      for (const [event, payloads] of grouped)
        for (const fn of [...(this.batchListeners.get(event) ?? [])]) fn(payloads);
    });
  }

  // How many subscriptions are live, of one event or of all (batch subscriptions included).
  liveSubscriptions(event?: string): number {
    const count = (map: Map<string, Set<unknown>>) => {
      if (event !== undefined) return map.get(event)?.size ?? 0;
      let n = 0;
      for (const set of map.values()) n += set.size;
      return n;
    };
    return count(this.listeners) + count(this.batchListeners);
  }
}

// A fresh fake as the page's bridge; the set-up (src/test/setup.ts) puts the real one back after
// each test.
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setBridge(fake);
  return fake;
}
