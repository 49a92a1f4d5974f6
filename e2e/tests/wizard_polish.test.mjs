// The setup wizard as a new user meets it, at the default and at the smallest
// window size, in both schemes: where failures show, where focus goes, long
// names, the first frame, control contrast, what a screen reader meets, and
// that closing during sign-in leaves no tool behind. Each window session covers
// several of these, so the file stays short to run.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";

import { Suite, binDir, isAlive, run, waitFor } from "../harness/index.mjs";
import {
  click,
  logLines,
  placeAgents,
  schemeEnv,
  selectOption,
  settle,
  startService,
  waitForStep,
  waitForText,
  writeSignIn,
} from "./wizard_flow.mjs";

const ATSPI = fileURLToPath(new URL("../harness/atspi_tree.py", import.meta.url));
// The Debian package of the AT-SPI bindings is for the system Python.
const PYTHON = "/usr/bin/python3";
const BACKGROUND = { dark: "0c0a08", light: "f6f2eb" };
const LONG_ORG = "Northwind Autonomous Robotics Research and Development Cooperative of the Valley";
const LONG_WORKSPACE = "Perception Platform Experiments for Warehouse Fleets Across Every Region We Own.";

let suite;
let service;
let longNames;
before(async () => {
  suite = await Suite.start({ name: "wizard-polish" });
  service = await startService();
  longNames = await signUpWithLongNames();
});
after(async () => {
  service?.stop();
  await suite?.stop();
});

/** An organization and workspace with 80-character names, made by a sign-up of the dev user. */
async function signUpWithLongNames() {
  assert.equal(LONG_ORG.length, 80);
  assert.equal(LONG_WORKSPACE.length, 80);
  const home = mkdtempSync(path.join(suite.dir, "signup-"));
  const { code, stderr } = await run(path.join(binDir(), "drovik"), ["login", "--browser", "--signup"], {
    env: {
      ...suite.baseEnv(),
      HOME: home,
      DROVIK_API_URL: service.api,
      DROVIK_DEVKIT_SIGNIN: "auto",
      DROVIK_DEVKIT_SIGNUP_ORG: LONG_ORG,
      DROVIK_DEVKIT_SIGNUP_WORKSPACE: LONG_WORKSPACE,
    },
    timeout: 60_000,
  });
  assert.equal(code, 0, stderr);
  const config = JSON.parse(readFileSync(path.join(home, ".config", "drovik", "config.json"), "utf8"));
  return { org: config.orgSlug, workspace: config.workspaceSlug };
}

/** Watches the display for the app's window and reports the colours its corner shows from the first frame on. */
function watchFirstFrame() {
  const child = spawn(path.join(binDir(), "e2e-first-frame"), ["Drovik", "90000", "2500"], {
    env: suite.baseEnv(),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (err += chunk));
  const done = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  return {
    async colours() {
      const code = await done;
      assert.equal(code, 0, `e2e-first-frame: ${err}`);
      return out
        .trim()
        .split("\n")
        .filter((line) => !line.startsWith("size "))
        .map((line) => ({ ms: Number(line.split(" ")[0]), colour: line.split(" ")[1] }));
    },
    stop: () => child.kill(),
  };
}

async function resize(app, width, height) {
  await app.driver.manage().window().setRect({ width, height });
  await waitFor(async () => (await app.execute("return innerWidth")) <= width, { what: `a ${width} px wide window` });
  await settle(app);
}

/** Where the page stands: focus, the active step's heading and the header, sideways scrolling. */
function pageFacts(app) {
  return app.execute(() => {
    const heading = document.querySelector('[aria-current="step"] .step-title');
    const header = document.querySelector("header").getBoundingClientRect();
    const rect = heading?.getBoundingClientRect();
    const scroller = document.scrollingElement;
    return {
      focusedHeading: heading !== null && document.activeElement === heading,
      focused: `${document.activeElement?.tagName} ${document.activeElement?.textContent?.slice(0, 40)}`,
      headingBelowHeader: rect !== undefined && rect.top >= header.bottom && rect.bottom <= innerHeight,
      where: rect ? `heading ${Math.round(rect.top)}–${Math.round(rect.bottom)}, header bottom ${Math.round(header.bottom)}, view ${innerHeight}, scrolled ${Math.round(scrollY)} of ${scroller.scrollHeight}` : "no heading",
      headingFocusRing: heading ? getComputedStyle(heading).outlineStyle : null,
      sideways: scroller.scrollWidth > scroller.clientWidth,
      // Badges and titles of every step start at the same x, active or not.
      badgeLefts: [...new Set([...document.querySelectorAll(".steps .badge")].map((b) => Math.round(b.getBoundingClientRect().left)))],
      titleLefts: [...new Set([...document.querySelectorAll(".steps .step-title")].map((t) => Math.round(t.getBoundingClientRect().left)))],
      widths: [scroller.scrollWidth, scroller.clientWidth],
    };
  });
}

async function assertStepShown(app, n, where) {
  await waitForStep(app, n);
  // The move happens in the frame after the step's content arrives.
  const facts = await waitFor(
    async () => {
      const now = await pageFacts(app);
      return now.focusedHeading && now.headingBelowHeader && now;
    },
    { timeout: 10_000, what: `step ${n}'s heading focused and below the header (${where})` },
  ).catch(async (error) => {
    error.message += `\n${JSON.stringify(await pageFacts(app))}`;
    throw error;
  });
  assert.equal(facts.headingFocusRing, "none", "the heading shows no focus ring");
  assert.equal(facts.sideways, false, `step ${n} scrolls sideways (${where}): ${facts.widths}`);
  assert.equal(facts.badgeLefts.length, 1, `badges line up (${where}): ${facts.badgeLefts}`);
  assert.equal(facts.titleLefts.length, 1, `titles line up (${where}): ${facts.titleLefts}`);
}

/**
 * Contrast of control edges against what lies behind them, worked out in the
 * page from the computed styles: the focus ring of whatever the keyboard focuses
 * and the border of every checkbox (also disabled ones) in the active step.
 */
async function controlContrast(app, { tabs = 4 } = {}) {
  const measure = `
    const parse = (text) => {
      const m = /rgba?\\(([^)]+)\\)/.exec(text);
      if (!m) return [0, 0, 0, 0];
      const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, bottom) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
    };
    const behind = (element) => {
      const layers = [];
      for (let node = element; node; node = node.parentElement) layers.push(parse(getComputedStyle(node).backgroundColor));
      return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const opacity = (element) => {
      let value = 1;
      for (let node = element; node; node = node.parentElement) value *= Number(getComputedStyle(node).opacity);
      return value;
    };
    const luminance = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
    };
    const edge = (element, colour) => {
      const back = behind(element.parentElement);
      const c = parse(colour);
      c[3] *= opacity(element);
      return ratio(over(c, back), back);
    };`;
  const boxes = await app.execute(`${measure}
    return [...document.querySelectorAll('[aria-current="step"] input[type="checkbox"]')].map((box) => ({
      id: box.id, disabled: box.disabled, checked: box.checked,
      width: parseFloat(getComputedStyle(box).borderTopWidth),
      ratio: edge(box, getComputedStyle(box).borderTopColor),
    }));`);
  // Keyboard focus: from the active step's heading, Tab through its first controls.
  await app.execute(() => document.querySelector('[aria-current="step"] .step-title').focus());
  const rings = [];
  for (let i = 0; i < tabs; i++) {
    await app.driver.actions().sendKeys(Key.TAB).perform();
    const ring = await app.execute(`${measure}
      const element = document.activeElement;
      if (!element || element === document.body || !element.closest('[aria-current="step"]')) return null;
      const style = getComputedStyle(element);
      return { what: element.tagName + " " + (element.id || element.textContent.trim().slice(0, 30)),
        visible: element.matches(":focus-visible"), style: style.outlineStyle,
        width: parseFloat(style.outlineWidth), ratio: edge(element, style.outlineColor) };`);
    if (ring) rings.push(ring);
  }
  return { boxes, rings };
}

function assertContrast({ boxes, rings }, where) {
  assert.ok(rings.length > 0, `nothing in the active step took keyboard focus (${where})`);
  for (const ring of rings) {
    assert.ok(ring.visible && ring.style !== "none" && ring.width >= 2, `${ring.what} shows a focus ring (${where})`);
    assert.ok(ring.ratio >= 3, `focus ring of ${ring.what}: ${ring.ratio}:1 (${where})`);
  }
  for (const box of boxes) {
    assert.ok(box.width >= 1, `checkbox ${box.id} has a border (${where})`);
    assert.ok(box.ratio >= 3, `border of checkbox ${box.id} (disabled ${box.disabled}): ${box.ratio}:1 (${where})`);
  }
}

/** Every button row of the active step: labels never cramped, wrapped lines filled edge to edge. */
async function buttonRows(app) {
  return app.execute(() =>
    [...document.querySelectorAll('[aria-current="step"] .row')].map((row) => {
      const width = row.clientWidth;
      const items = [...row.children].map((child) => {
        const rect = child.getBoundingClientRect();
        const style = getComputedStyle(child);
        return {
          text: child.textContent.trim().slice(0, 40),
          top: Math.round(rect.top),
          width: rect.width,
          button: child.classList.contains("btn"),
          lineRatio: parseFloat(style.lineHeight) / parseFloat(style.fontSize),
        };
      });
      const lines = new Map();
      for (const item of items) lines.set(item.top, (lines.get(item.top) ?? []).concat(item));
      const gap = parseFloat(getComputedStyle(row).columnGap) || 0;
      return {
        width,
        wrapped: lines.size > 1,
        buttons: items.filter((item) => item.button),
        lineFill: [...lines.values()].map((line) => line.reduce((sum, item) => sum + item.width, 0) + gap * (line.length - 1)),
      };
    }),
  );
}

function assertButtonRows(rows, where) {
  for (const row of rows) {
    for (const button of row.buttons) {
      assert.ok(button.lineRatio >= 1.2, `"${button.text}" has a line height of ${button.lineRatio} (${where})`);
    }
    if (row.wrapped) {
      for (const fill of row.lineFill) {
        assert.ok(fill >= row.width - 2, `a wrapped row's line is ${fill} of ${row.width} px (${where})`);
      }
    }
  }
}

function drovikProcessesOf(home) {
  const tool = realpathSync(path.join(binDir(), "drovik"));
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => {
      try {
        if (readlinkSync(`/proc/${pid}/exe`) !== tool || !isAlive(pid)) return false;
        return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`);
      } catch {
        return false;
      }
    });
}

test("dark scheme at 600x760: first frame, Stop beside sign-in, focus on each new step, long names, contrast, AT-SPI", async () => {
  const home = suite.makeHome();
  placeAgents(home, ["claude", "codex", "nimbra"]);
  const frames = watchFirstFrame();
  const env = {
    DROVIK_API_URL: service.api,
    DROVIK_DEVKIT_FAIL: "login:hang",
    NO_AT_BRIDGE: "0",
    ...schemeEnv("dark"),
  };
  try {
    await suite.withApp({ home, env, screenshotName: "polish-dark-failure" }, async (app) => {
      const colours = await frames.colours();
      assert.equal(colours[0].colour, BACKGROUND.dark, `the first frame: ${JSON.stringify(colours)}`);
      assert.deepEqual([...new Set(colours.map((c) => c.colour))], [BACKGROUND.dark], "no other colour while loading");

      // Sign-in can be stopped where it waits, and the log ends with the stop.
      await waitForStep(app, 1);
      await click(app, "Sign in");
      await waitFor(async () => (await logLines(app)).some((l) => l.text.includes("Working on login")), {
        what: "the sign-in to wait for the browser",
      });
      const beside = await app.execute(() =>
        [...document.querySelectorAll('[aria-current="step"] button')].map((b) => b.textContent.trim()),
      );
      assert.deepEqual(beside, ["Waiting for the browser…", "Create an account", "Stop"]);
      assert.equal(await app.execute(() => document.activeElement?.textContent.trim()), "Waiting for the browser…",
        "the pressed button keeps the focus while it is busy");
      await app.screenshot("polish-dark-signin-waiting");
      await click(app, "Stop");
      await waitForText(app, "Stopped before it finished.");
      assert.equal((await logLines(app)).at(-1).text, "Stopped before it finished.");

      // Sign in again; the browser part finishes (the tool itself hangs on).
      await click(app, "Sign in");
      await waitFor(async () => (await logLines(app)).some((l) => l.text.includes("Working on login")), {
        what: "the second sign-in to wait",
      });
      writeSignIn(home, service, longNames);
      await assertStepShown(app, 2, "dark 600x760");
      await waitForText(app, "Signed in.");
      // The organization list arrives on its own after the sign-in.
      await waitFor(async () => (await app.execute(() => document.getElementById("org")?.title ?? "")).startsWith(LONG_ORG), {
        what: "the long organization name in the select",
      });
      const select = await app.execute(() => {
        const org = document.getElementById("org");
        const face = org.parentElement.querySelector(".picker-face");
        return {
          title: org.title,
          shown: face.textContent,
          overflow: getComputedStyle(face).textOverflow,
          cut: face.scrollWidth > face.clientWidth,
        };
      });
      assert.ok(select.title.startsWith(LONG_ORG), `the select's title holds the full name: ${select.title}`);
      assert.equal(select.shown, select.title);
      assert.deepEqual([select.overflow, select.cut], ["ellipsis", true], "the long name ends in an ellipsis");
      await app.screenshot("polish-dark-step2-long-names");

      // A screen reader meets a list of five steps and selects named by their label alone.
      const tree = JSON.parse(
        (await run(PYTHON, [ATSPI, String(app.pid), "60"], { env: suite.baseEnv(), timeout: 90_000 })).stdout,
      );
      const steps = tree.lists.find((list) => list.items === 5);
      assert.ok(steps, `a list of five steps: ${JSON.stringify(tree)}`);
      assert.match(steps.texts[0], /Authenticate with Drovik/);
      assert.deepEqual(tree.combos.map((combo) => combo.name).sort(), ["Organization", "Workspace"]);

      await click(app, "Continue");
      await assertStepShown(app, 3, "dark 600x760");
      await waitFor(async () => (await app.driver.findElements(By.id("register-nimbra"))).length > 0, {
        what: "the scan's report",
      });
      assert.equal(await app.execute(() => document.querySelector("main .notice-status")), null,
        '"Signed in." is gone once step 2 is left');
      assertContrast(await controlContrast(app), "dark step 3");
      assertButtonRows(await buttonRows(app), "dark step 3");

      await click(app, "Yes, register Claude Code and Codex and nimbra with Drovik");
      await assertStepShown(app, 4, "dark 600x760");
      await click(app, "Continue");
      await assertStepShown(app, 5, "dark 600x760");
      assertContrast(await controlContrast(app), "dark step 5");
      assertButtonRows(await buttonRows(app), "dark step 5");
      await app.screenshot("polish-dark-step5");
    });
  } finally {
    frames.stop();
  }
});

test("light scheme at 480x600: first frame, a failed registration in view, long names, contrast, button rows", async () => {
  const home = suite.makeHome();
  placeAgents(home, ["claude", "codex", "nimbra"]);
  writeSignIn(home, service, longNames);
  const frames = watchFirstFrame();
  const env = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_FAIL: "agent enroll:fail", ...schemeEnv("light") };
  try {
    await suite.withApp({ home, env, screenshotName: "polish-light-failure" }, async (app) => {
      const colours = await frames.colours();
      assert.equal(colours[0].colour, BACKGROUND.light, `the first frame: ${JSON.stringify(colours)}`);
      assert.deepEqual([...new Set(colours.map((c) => c.colour))], [BACKGROUND.light], "no other colour while loading");

      await resize(app, 480, 600);
      await waitForStep(app, 2);
      await waitFor(async () => (await app.driver.findElements(By.css(`#workspace option[value="${longNames.workspace}"]`))).length > 0, {
        what: "the long workspace",
      });
      assert.deepEqual((await pageFacts(app)).sideways, false, "step 2 with long names scrolls sideways");
      await app.screenshot("polish-light-480-step2");
      await click(app, "Continue");
      await assertStepShown(app, 3, "light 480x600");
      await waitFor(async () => (await app.driver.findElements(By.id("register-nimbra"))).length > 0, {
        what: "the scan's report",
      });
      // A disabled box still counts: untick one while an action runs is not needed, the
      // unselectable Cursor row is one.
      assertContrast(await controlContrast(app), "light step 3");
      const rows = await buttonRows(app);
      assertButtonRows(rows, "light step 3");
      assert.ok(rows.some((row) => row.wrapped), "at 480 px the register row wraps");
      await app.screenshot("polish-light-480-step3");

      // The usual case: scrolled down to the button, then the registration fails.
      const register = await app.driver.findElement(
        By.xpath("//button[normalize-space(.)='Yes, register Claude Code and Codex and nimbra with Drovik']"),
      );
      await app.execute((button) => button.scrollIntoView({ block: "end" }), register);
      await register.click();
      const failure = await waitFor(
        () =>
          app.execute(() => {
            const box = document.querySelector(".box-error");
            if (!box) return null;
            const rect = box.getBoundingClientRect();
            const header = document.querySelector("header").getBoundingClientRect();
            const announced = box.closest('[role="alert"], [aria-live="polite"], [aria-live="assertive"]') !== null;
            return { inView: rect.bottom > header.bottom && rect.top < innerHeight, announced, top: rect.top };
          }),
        { what: "the Registration failed box" },
      );
      await settle(app);
      const seen = await app.execute(() => {
        const rect = document.querySelector(".box-error").getBoundingClientRect();
        return rect.bottom > document.querySelector("header").getBoundingClientRect().bottom && rect.top < innerHeight;
      });
      assert.ok(seen, `the failure is in view: ${JSON.stringify(failure)}`);
      assert.ok(failure.announced, "the failure is announced");
      assert.equal((await pageFacts(app)).sideways, false);
      await app.screenshot("polish-light-480-registration-failed");
    });
  } finally {
    frames.stop();
  }
});

/** The text on the display's clipboard, read the way another program would. */
async function clipboardText() {
  const script =
    "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk, Gdk\n" +
    "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')";
  return (await run(PYTHON, ["-c", script], { env: suite.baseEnv() })).stdout;
}

test("nothing found: the install hints one command a line; an address that cannot be opened can be copied", async () => {
  const home = suite.makeHome();
  writeSignIn(home, service);
  await suite.withApp({ home, env: { DROVIK_API_URL: service.api } }, async (app) => {
    await waitForStep(app, 2);
    await click(app, "Continue");
    await waitForText(app, "None of the agents above was found on this machine. Install one, then rescan:");
    const hints = await app.execute(() =>
      [...document.querySelectorAll('[aria-current="step"] .commands code')].map((code) => {
        const style = getComputedStyle(code);
        return {
          text: code.textContent,
          block: style.display,
          lines: Math.round(code.getBoundingClientRect().height / parseFloat(style.lineHeight)),
        };
      }),
    );
    assert.deepEqual(
      hints.map((hint) => hint.text),
      [
        "npm i -g @anthropic-ai/claude-code",
        "npm i -g @openai/codex",
        "curl https://cursor.com/install -fsS | bash",
        "curl -fsSL https://nimbra.dev/install.sh | sh",
        "https://claude.ai/download",
      ],
    );
    for (const hint of hints) assert.deepEqual([hint.block, hint.lines], ["block", 1], hint.text);
    await settle(app);
    await app.screenshot("polish-install-hints");

    // No browser is registered in the test's desktop, so opening a link fails.
    await app.driver.findElement(By.linkText("Wrap your own agent")).click();
    const notice = await waitFor(async () => (await app.driver.findElements(By.css('[aria-current="step"] .notice-error')))[0], {
      what: "the notice that the address could not be opened",
    });
    assert.match(await notice.getText(), /Could not open https:\/\/docs\.drovik\.dev\/agents\/wrap in your browser: .*Copy the address into a browser instead\./);
    const said = await notice.findElement(By.css("p")).getText();
    assert.equal(said.split("https://docs.drovik.dev/agents/wrap").length - 1, 1, `the address is named once: ${said}`);
    assert.equal(await app.execute((element) => getComputedStyle(element).webkitUserSelect, notice), "text");
    await notice.findElement(By.xpath(".//button[normalize-space(.)='Copy address']")).click();
    await waitFor(async () => (await clipboardText()) === "https://docs.drovik.dev/agents/wrap", {
      timeout: 10_000,
      what: "the address on the clipboard",
    });
    await settle(app);
    await app.screenshot("polish-copy-address");
  });
});

test("closing the window during sign-in leaves no drovik process of that run", async () => {
  const home = suite.makeHome();
  const app = await suite.launch({ home, env: { DROVIK_API_URL: service.api, DROVIK_DEVKIT_FAIL: "login:hang" } });
  try {
    await waitForStep(app, 1);
    await click(app, "Sign in");
    await waitFor(async () => (await logLines(app)).some((l) => l.text.includes("Working on login")), {
      what: "the sign-in to wait for the browser",
    });
    assert.equal(drovikProcessesOf(home).length, 1, "the sign-in tool runs");
    await app.closeWindow();
    assert.deepEqual(await app.waitForExit(), { code: 0 });
    await waitFor(() => drovikProcessesOf(home).length === 0, { timeout: 10_000, what: "no drovik process left" });
  } finally {
    await app.stop();
  }
});
