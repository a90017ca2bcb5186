import "../styles/shared.css";
import "../styles/main.css";
import { mountShell } from "./Shell";

mountShell("main");
