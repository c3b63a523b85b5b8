// A ship's sigil as a picture: rendered natively from its name, shown as a data: image.
import { useEffect, useState } from "preact/hooks";

import { invoke } from "../bridge";

// The SVG text as an image address; the text never becomes markup of the page.
export function sigilDataUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export interface Sigil {
  svg: string | null;
  loading: boolean;
}

// Renders the sigil of `azimuthName` at `size` px whenever the name or the pier changes. An
// answer that comes after either changed, or after the view went, is dropped. Failures go to
// `onError` and leave no sigil.
export function useSigil(
  azimuthName: string | null | undefined,
  pierPath: string,
  size: number,
  onError?: (error: unknown) => void,
): Sigil {
  const [sigil, setSigil] = useState<Sigil>({ svg: null, loading: false });
  useEffect(() => {
    const patp = (azimuthName ?? "").trim();
    if (!patp) {
      setSigil({ svg: null, loading: false });
      return;
    }
    let live = true;
    setSigil({ svg: null, loading: true });
    invoke<string>("render_sigil", { patp, icon: true, size, margin: false }).then(
      (svg) => live && setSigil({ svg: typeof svg === "string" && svg ? svg : null, loading: false }),
      (e) => {
        if (!live) return;
        onError?.(e);
        setSigil({ svg: null, loading: false });
      },
    );
    return () => {
      live = false;
    };
  }, [azimuthName, pierPath, size]);
  return sigil;
}
