import "../styles/shared.css";
import "../styles/overlay.css";
import { mountPage } from "../state";
import { PagePlaceholder } from "./PagePlaceholder";

mountPage(() => <PagePlaceholder window="overlay" />);
