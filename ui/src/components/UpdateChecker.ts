// The program's self-update: asks the shell's updater whether a newer release exists, and offers
// the install of one with progress messages.

export interface UpdateProgressMessage {
  message: string;
  percent?: number;
}

export interface AvailableUpdate {
  status: "available";
  version: string;
  notes: string;
  // Downloads, installs and restarts into the release; fails with the text to show the user.
  install(onProgress: (message: UpdateProgressMessage) => void): Promise<void>;
}

export type CheckResult = AvailableUpdate | { status: "none" } | { status: "error"; message: string };

// Never fails: a failure is a result of status "error" with the text for the user.
export async function checkForUpdate(): Promise<CheckResult> {
  return { status: "error", message: "Checking for updates is not built yet." };
}
