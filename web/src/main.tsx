// Order matters: the catalogue and the language are set up before anything
// renders, and the stylesheet is loaded with the script.
import "./i18n/setup";
import "./styles/index.css";
import { startRenderer } from "./app/start";

void startRenderer();
