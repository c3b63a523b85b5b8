// Path arithmetic on texts, by the same rules as the native side's, so that the page computes the
// very pier path a boot command will use: repeated and trailing "/" are ignored when taking
// components, "." is kept only as the first component, and a joined absolute path replaces the base.

// `base` joined with `rel`: rel when it is absolute, else base + "/" + rel ("/" only when base does
// not already end with one; an empty base gives rel).
export function joinPath(base: string, rel: string): string {
  if (rel.startsWith("/")) return rel;
  if (base === "" || base.endsWith("/")) return base + rel;
  return `${base}/${rel}`;
}

// The last component when it is a plain name (not "..", ".", nor the root); null otherwise.
// "/home/u/zod/" -> "zod", "/" -> null, "a/.." -> null, "a/." -> "a".
export function fileName(path: string): string | null {
  const parts = path.split("/");
  const rooted = path.startsWith("/");
  let last: string | null = null;
  let first = !rooted;
  for (const part of parts) {
    if (part === "") continue;
    if (part === ".") {
      if (first) last = ".";
    } else {
      last = part;
    }
    first = false;
  }
  return last === null || last === "." || last === ".." ? null : last;
}

// fileName without its final extension (from the last "." on, unless that "." comes first).
// "a/zod.key" -> "zod", ".key" -> ".key", "a.b.c" -> "a.b".
export function fileStem(path: string): string | null {
  const name = fileName(path);
  if (name === null) return null;
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? name : name.slice(0, dot);
}
