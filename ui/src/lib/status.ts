// How a ship's status is shown: the card's label and the server information's pill.

export interface StatusLabel {
  text: string;
  color: string;
}

// The status line of a ship card.
export function statusLabel(status: string): StatusLabel {
  switch (status) {
    case "booting":
      return { text: "⏳ Booting", color: "#f59e0b" };
    case "running":
      return { text: "● Running", color: "#10b981" };
    case "stopped":
      return { text: "○ Stopped", color: "#6b7280" };
    default:
      return { text: status, color: "#6b7280" };
  }
}

export interface StatusPill {
  text: string;
  color: string;
  background: string;
  border: string;
}

// The status pill of the server information view: the status with a capital first letter.
export function statusPill(status: string): StatusPill {
  const text = status.charAt(0).toUpperCase() + status.slice(1);
  switch (status) {
    case "booting":
      return { text, color: "#fbbf24", background: "#1f1603", border: "#854d0e" };
    case "running":
      return { text, color: "#34d399", background: "#022c22", border: "#065f46" };
    default:
      return { text, color: "#94a3b8", background: "#111827", border: "#334155" };
  }
}
