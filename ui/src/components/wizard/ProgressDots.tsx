// The comet flow's four steps as dots, filled up to the current one.
export const COMET_STEPS = ["welcome", "setup", "download", "boot"] as const;
export type CometStep = (typeof COMET_STEPS)[number];

export function ProgressDots({ step }: { step: CometStep }) {
  const at = COMET_STEPS.indexOf(step);
  return (
    <ol class="wizard-dots" aria-label={`Step ${at + 1} of ${COMET_STEPS.length}`}>
      {COMET_STEPS.map((s, i) => (
        <li key={s} class={i <= at ? "wizard-dot filled" : "wizard-dot"} />
      ))}
    </ol>
  );
}
