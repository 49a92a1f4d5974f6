import { describe, expect, test } from "vitest";
import { healthReport, shouldSend } from "../src/logic/health_report";

describe("healthReport", () => {
  const light = { light: "red" as const, label: "Collector down", summary: "The collector is not answering on this machine." };
  test.each([
    ["green", "green"],
    ["yellow", "yellow"],
    ["red", "red"],
    ["neutral", "unknown"],
  ] as const)("the header's %s dot is the light %s", (dot, expected) => {
    expect(healthReport(dot, light).light).toBe(expected);
  });

  test("carries the light's summary as the reason, none while unknown", () => {
    expect(healthReport("red", light).reason).toBe("The collector is not answering on this machine.");
    expect(healthReport("neutral", light).reason).toBe("");
    expect(healthReport("green", undefined).reason).toBe("");
  });
});

describe("shouldSend", () => {
  test("sends the first report and each change of light, not a changed reason alone", () => {
    const red = { light: "red" as const, reason: "Last sent 3s ago." };
    expect(shouldSend(null, red)).toBe(true);
    expect(shouldSend(red, { light: "red", reason: "Last sent 8s ago." })).toBe(false);
    expect(shouldSend(red, { light: "green", reason: "" })).toBe(true);
  });
});
