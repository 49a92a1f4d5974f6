// Accessibility audit (axe-core) of every setup step, in both colour schemes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";

import { Suite } from "../harness/index.mjs";
import { SCHEMES, startService, walkWizard } from "./wizard_flow.mjs";

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

let suite;
let service;
before(async () => {
  suite = await Suite.start({ name: "a11y" });
  service = await startService();
});
after(async () => {
  service?.stop();
  await suite?.stop();
});

/** Runs axe in the page; returns its violations in a form that reads well in a failed assertion. */
async function audit(app) {
  // Colours are judged as they end up, not half-way through a button's fade-in.
  await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const fading = document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}));
    Promise.all(fading).then(() => done());`);
  // The page's policy forbids eval, so axe travels as the body of the script itself.
  if ((await app.driver.executeScript("return typeof window.axe")) !== "object") {
    assert.equal(await app.driver.executeScript(`${AXE}\nreturn typeof window.axe;`), "object");
  }
  const result = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { resultTypes: ["violations"] })
       .then((r) => done(JSON.stringify(r.violations)), (e) => done(JSON.stringify({ error: String(e) })));`,
  );
  const parsed = JSON.parse(result);
  if (parsed.error) throw new Error(`axe failed: ${parsed.error}`);
  return parsed.map((v) => ({
    rule: v.id,
    impact: v.impact,
    help: v.help,
    nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`),
  }));
}

for (const scheme of SCHEMES) {
  test(`every wizard step passes the audit (${scheme} scheme)`, async () => {
    const audited = [];
    await walkWizard(suite, service, {
      scheme,
      atStep: async (step, app) => {
        assert.deepEqual(await audit(app), [], `violations at step ${step}, ${scheme} scheme`);
        audited.push(step);
      },
    });
    assert.deepEqual(audited, [1, 2, 3, 4, 5, "5-done", "summary"]);
  });
}
