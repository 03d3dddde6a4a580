import type { ParseKeys } from "i18next";

/** A key of the English catalogue; a counted text goes by its base key. */
export type CatalogueKey = ParseKeys;
