// An error text beside the control whose action failed; nothing when there is none.
export function InlineError({ text }: { text: string }) {
  return text ? (
    <span class="inline-error" role="alert">
      {text}
    </span>
  ) : null;
}
