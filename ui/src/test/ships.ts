// Ship records for tests: every key of the registry record, overridable.
import type { ShipInfo } from "../lib/shipInfo";

export function ship(overrides: Partial<ShipInfo> & { pierPath: string }): ShipInfo {
  const name = overrides.pierPath.split("/").pop() ?? "";
  return {
    name,
    nickname: "",
    azimuthName: "",
    shipIcon: "",
    url: "",
    accessCode: "",
    status: "stopped",
    binaryPath: "/opt/urbit",
    pid: null,
    loopbackPort: null,
    pierSizeBytes: null,
    runtimeVersion: "",
    zuseVersion: "",
    nextRev: null,
    connPort: null,
    loomSize: null,
    ...overrides,
  };
}
