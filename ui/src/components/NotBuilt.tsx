// Stands in the page where a view is still to come, so that nobody takes it for a broken one.
export function NotBuilt({ what }: { what: string }) {
  return <p class="not-built">{what} is not built yet.</p>;
}
