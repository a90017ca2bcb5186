import "../styles/shared.css";
import "../styles/tray.css";
import { mountPage } from "../state";
import { PagePlaceholder } from "./PagePlaceholder";

mountPage(() => <PagePlaceholder window="tray" />);
