import "../styles/shared.css";
import "../styles/tray.css";
import { mountShell } from "./Shell";

mountShell("tray");
