import "../styles/shared.css";
import "../styles/overlay.css";
import { mountPage } from "../state";
import { OverlayPage } from "../views/overlay/OverlayPage";

mountPage(OverlayPage);
