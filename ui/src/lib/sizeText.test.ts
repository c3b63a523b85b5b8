import { describe, expect, it } from "vitest";

import { sizeText } from "./sizeText";

describe("sizeText", () => {
  // [what, bytes, text]
  const cases: Array<[string, number, string]> = [
    ["0", 0, "0 B"],
    ["1023", 1023, "1023 B"],
    ["1536 rounds half up", 1536, "2 KB"],
    ["1048575 stays in KB", 1048575, "1024 KB"],
    ["1 MiB", 1048576, "1.0 MB"],
    ["1.25 MiB rounds half up", 1310720, "1.3 MB"],
    ["1.5 GiB", 1.5 * 1024 ** 3, "1.5 GB"],
    ["1024 TiB stays in TB", 1024 ** 5, "1024.0 TB"],
  ];

  it.each(cases)("%s", (_what, bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});
