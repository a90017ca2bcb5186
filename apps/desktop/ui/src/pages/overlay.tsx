import "../styles/shared.css";
import "../styles/overlay.css";
import { mountShell } from "./Shell";

mountShell("overlay");
