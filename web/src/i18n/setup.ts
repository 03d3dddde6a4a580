import { setupI18n } from "./index";

setupI18n();
