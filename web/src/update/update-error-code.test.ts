import { describe, expect, it } from "vitest";
import { FALLBACK_UPDATE_ERROR_CODE, updateErrorCode } from "./update-error-code";

describe("updateErrorCode", () => {
  it.each([
    ["failed to download the web bundle: WEB_UPDATE_FAILED", "WEB_UPDATE_FAILED"],
    [new Error("download stalled WEB_DOWNLOAD_STALLED after 30 s"), "WEB_DOWNLOAD_STALLED"],
    ["no Shell update is available", FALLBACK_UPDATE_ERROR_CODE],
    ["OK then Shell failed", FALLBACK_UPDATE_ERROR_CODE],
    ["AB_CD", "AB_CD"],
    ["POLICY_X9 then SECOND_CODE", "POLICY_X9"],
    ["lower_CASE_PREFIX", FALLBACK_UPDATE_ERROR_CODE],
    [`A${"B".repeat(64)}`, FALLBACK_UPDATE_ERROR_CODE],
    [`A${"B".repeat(63)}`, `A${"B".repeat(63)}`],
    [null, FALLBACK_UPDATE_ERROR_CODE],
    [{ toString: (): string => "X is INSTALLER_SIGNATURE_INVALID" }, "INSTALLER_SIGNATURE_INVALID"],
  ])("%s gives %s", (error, code) => {
    expect(updateErrorCode(error)).toBe(code);
  });
});
