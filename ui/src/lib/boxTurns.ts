// The log boxes take their new lines in turns, one box a frame. The page is drawn without
// compositing, and the engine then repaints the bounding rectangle of a frame's changes once they
// cover a quarter of it: two boxes in view changed in the same frame repaint all that lies between
// them. One box printing alone takes its lines at once, as before.

export interface BoxTurns {
  // Runs `take` once for `who`: at once when the coming frame is this box's turn, or nobody's while
  // no other box asks, else at a later frame, the box that waited longest first. Asking again while
  // waiting keeps the box's place; each of its takes runs once.
  ask(who: object, take: () => void): void;
  // A box that is gone: it waits no more.
  forget(who: object): void;
  // Whether more than one box takes turns now. A box then scrolls to its newest line at once: a
  // slide would go on changing it in the frames of the others.
  shared(): boolean;
}

type Frame = (run: () => void) => void;

const nextFrame: Frame = (run) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => run());
  else setTimeout(run, 16);
};

export function makeBoxTurns(frame: Frame = nextFrame): BoxTurns {
  // In the order they asked.
  const waiting = new Map<object, Set<() => void>>();
  // The box given a turn since the last frame began: its changes are drawn in the coming frame. A
  // box printing alone keeps it until another box asks.
  let given: object | null = null;
  let ticking = false;
  // Counts the frames asked for; a frame asked for before the last box went is ignored.
  let frames = 0;
  // The boxes that asked since the last frame began, and those that asked in the frame before.
  let asked = new Set<object>();
  let askedBefore = new Set<object>();
  const askers = () => Math.max(asked.size, askedBefore.size);

  const tick = () => {
    if (ticking) return;
    ticking = true;
    const mine = ++frames;
    frame(() => {
      if (mine === frames) onFrame();
    });
  };

  // The start of a frame: what was given before it is drawn in it. When nothing was, the box that
  // waited longest takes its turn now, still in time for this frame.
  const onFrame = () => {
    ticking = false;
    const hadGiven = given !== null;
    given = null;
    askedBefore = asked;
    asked = new Set();
    if (!hadGiven) {
      const first = waiting.entries().next();
      if (!first.done) {
        const [who, takes] = first.value;
        waiting.delete(who);
        asked.add(who);
        for (const take of takes) take();
      }
    }
    // Frames are watched only while boxes share them: a frame asked for in every frame would have
    // the engine draw a box printing alone later and less often.
    if (waiting.size > 0 || askers() > 1) tick();
  };

  return {
    ask(who, take) {
      asked.add(who);
      if (given === who || (given === null && waiting.size === 0 && askers() <= 1)) {
        given = who;
        take();
        return;
      }
      const takes = waiting.get(who);
      if (takes) takes.add(take);
      else waiting.set(who, new Set([take]));
      tick();
    },
    forget(who) {
      waiting.delete(who);
      if (given === who) given = null;
      asked.delete(who);
      askedBefore.delete(who);
      if (waiting.size === 0 && asked.size === 0 && askedBefore.size === 0 && given === null) {
        ticking = false;
        frames++;
      }
    },
    shared: () => waiting.size > 0 || askers() > 1,
  };
}

// The page's one set of turns, shared by every log box.
export const boxTurns = makeBoxTurns();
