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

// Renders the sigil of `azimuthName` at `size` px whenever the name or the pier changes; an answer
// that comes after either changed is dropped. `onError` hears a failed render.
export function useSigil(
  azimuthName: string | null | undefined,
  pierPath: string,
  size: number,
  onError?: (error: unknown) => void,
): Sigil {
  const patp = (azimuthName ?? "").trim();
  const [sigil, setSigil] = useState<Sigil>({ svg: null, loading: false });
  useEffect(() => {
    if (!patp) {
      setSigil({ svg: null, loading: false });
      return;
    }
    let live = true;
    setSigil({ svg: null, loading: true });
    invoke<string>("render_sigil", { patp, icon: true, size, margin: false }).then(
      (svg) => live && setSigil({ svg: typeof svg === "string" ? svg : null, loading: false }),
      (e) => {
        if (!live) return;
        setSigil({ svg: null, loading: false });
        onError?.(e);
      },
    );
    return () => {
      live = false;
    };
  }, [patp, pierPath, size]);
  return sigil;
}
