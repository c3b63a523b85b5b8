// What the jsdom stubs of the set-up (src/test/setup.ts) were given during the current test.
export const stubs = {
  // Texts written to the clipboard.
  clipboard: [] as string[],
  // Messages of window.alert.
  alerts: [] as string[],
  // Elements scrollIntoView was called on.
  scrolledIntoView: [] as Element[],
};
