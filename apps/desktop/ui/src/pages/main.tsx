import "../styles/shared.css";
import "../styles/main.css";
import { mountPage } from "../state";
import { PagePlaceholder } from "./PagePlaceholder";

mountPage(() => <PagePlaceholder window="main" />);
