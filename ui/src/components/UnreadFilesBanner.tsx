// Above the header for the whole run when the program could not read one of its data files at
// start: which file, the system's reason, and that nothing is saved to it this run.
import { useEffect, useState } from "preact/hooks";

import { errorText, unreadDataFiles, type UnreadDataFile } from "../bridge";

export function unreadFileText(f: UnreadDataFile): string {
  return (
    `hollin could not read ${f.file} when it started: ${f.error}. ` +
    "Nothing is saved to it until hollin is started again once it can be read."
  );
}

export function UnreadFilesBanner() {
  const [files, setFiles] = useState<UnreadDataFile[]>([]);
  useEffect(() => {
    let live = true;
    unreadDataFiles().then(
      (list) => live && setFiles(list),
      (e) => console.error("unreadDataFiles failed:", errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  if (files.length === 0) return null;
  return (
    <div class="unread-files-banner" role="alert" aria-label="Data files not read">
      {files.map((f) => (
        <p key={f.file} class="unread-file">
          {unreadFileText(f)}
        </p>
      ))}
    </div>
  );
}
