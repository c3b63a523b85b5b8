// The page script: mounts the application frame into #root.
import { render } from "preact";

import { AppShell } from "./components/AppShell";
import "./styles/app.css";

const root = document.getElementById("root");
if (root) render(<AppShell />, root);
