import "../styles/shared.css";
import "../styles/tray.css";
import { mountPage } from "../state";
import { TrayPage } from "../views/tray/TrayPage";

mountPage(TrayPage);
