// A ship's sigil as a picture: rendered natively from its Azimuth name, shown as a data: image so
// that the SVG text never becomes markup of the page.
import { useEffect, useState } from "preact/hooks";

import { invoke } from "../bridge";

// The image address of an SVG text.
export function sigilDataUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export interface Sigil {
  // The SVG text, or null when there is none (no name, not rendered yet, or the render failed).
  svg: string | null;
  loading: boolean;
}

const NO_SIGIL: Sigil = { svg: null, loading: false };
const LOADING: Sigil = { svg: null, loading: true };

// Renders the sigil of `azimuthName` at `size` px whenever the name or the pier changes; an answer
// that comes after either changed is dropped. `onError` hears a failed render. A view with a name
// starts out loading, so that the request itself does not draw it again.
export function useSigil(
  azimuthName: string | null | undefined,
  pierPath: string,
  size: number,
  onError?: (error: unknown) => void,
): Sigil {
  const patp = (azimuthName ?? "").trim();
  const [sigil, setSigil] = useState<Sigil>(patp ? LOADING : NO_SIGIL);
  useEffect(() => {
    if (!patp) {
      setSigil(NO_SIGIL);
      return;
    }
    let live = true;
    setSigil(LOADING);
    invoke<string>("render_sigil", { patp, icon: true, size, margin: false }).then(
      (svg) => live && setSigil(typeof svg === "string" ? { svg, loading: false } : NO_SIGIL),
      (e) => {
        if (!live) return;
        setSigil(NO_SIGIL);
        onError?.(e);
      },
    );
    return () => {
      live = false;
    };
  }, [patp, pierPath, size]);
  return sigil;
}
