import "../styles/shared.css";
import "../styles/main.css";
import { mountPage } from "../state";
import { MainPage } from "../views/shell/MainShell";

mountPage(MainPage);
