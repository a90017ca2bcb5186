// The glossary view in headless Chromium against the browser preview: the sample terms
// of the first direction, adding from the address and with the add button, a keep-as-is
// term, CSV import and deleting. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pageRunner, sentArgs, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("glossary"));

const rows = (page) => page.locator(".glossary-row[data-term-id]:not(.glossary-draft)");
const draft = (page) => page.getByTestId("glossary-draft");
const notice = (page, text) => page.locator(".notice", { hasText: text }).waitFor();

describe("glossary", () => {
  test("lists the first direction's terms with their counts, and the other direction on demand", () =>
    withPage("/index.html?lang=en#/glossary", async (page) => {
      await rows(page).first().waitFor();
      assert.deepEqual(await rows(page).locator(".glossary-source").allTextContents(), ["launch plan", "pricing", "beta"]);
      assert.deepEqual(await page.getByRole("tab").allTextContents(), ["All 3", "Team 0", "Personal 3"]);
      await shot(page, "glossary");
      await page.getByLabel("Language direction").selectOption("1");
      await page.locator('.glossary-row[data-term-id="term-friday"]').waitFor();
      assert.equal(await rows(page).count(), 1);
      await page.getByLabel("Search terms").fill("nothing like this");
      await page.getByText("No terms match.").waitFor();
    }));

  test("a term to add from the address, saved with Enter; cancelling another leaves the address clean", () =>
    withPage("/index.html?lang=en#/glossary?add=tooling%20cost", async (page) => {
      await draft(page).waitFor();
      assert.equal(await draft(page).locator('[data-field="source"]').inputValue(), "tooling cost");
      await draft(page).locator('[data-field="target"]').fill("工具成本");
      await shot(page, "glossary-add");
      await draft(page).locator('[data-field="target"]').press("Enter");
      await notice(page, "Added “tooling cost”");
      await page.locator(".glossary-row", { hasText: "工具成本" }).waitFor();
      assert.equal(new URL(page.url()).hash, "#/glossary");

      await page.goto(page.url().replace("#/glossary", "#/glossary?add=other"));
      await draft(page).waitFor();
      await draft(page).getByRole("button", { name: "Cancel" }).click();
      await page.waitForFunction(() => location.hash === "#/glossary");
      assert.equal(await draft(page).count(), 0);
    }));

  test("a keep-as-is term goes out without a target; an imported file adds its rows; a term can be deleted", () =>
    withPage("/index.html?lang=en#/glossary", async (page) => {
      await rows(page).first().waitFor();
      await page.getByRole("button", { name: "Add term" }).click();
      await draft(page).locator('[data-field="source"]').fill("Zoom Rooms");
      await draft(page).locator('[data-field="target"]').fill("缩放");
      await draft(page).locator('[data-field="mode"]').selectOption("keepOriginal");
      await draft(page).getByRole("button", { name: "Save" }).click();
      await notice(page, "Added “Zoom Rooms”");
      const [saved] = await sentArgs(page, "upsert_glossary_term");
      assert.equal(saved.request.target, null);
      assert.equal(saved.request.scope, "team");
      assert.equal(await page.locator(".glossary-row", { hasText: "Zoom Rooms" }).locator(".glossary-target").textContent(), "Keep as is");

      await page.getByTestId("glossary-file").setInputFiles({
        name: "terms.csv",
        mimeType: "text/csv",
        buffer: Buffer.from('"cost, total",总成本\nroadmap,路线图\n'),
      });
      await notice(page, "Imported 2 terms");
      await page.locator(".glossary-row", { hasText: "路线图" }).waitFor();
      assert.deepEqual(await page.getByRole("tab").allTextContents(), ["All 6", "Team 3", "Personal 3"]);

      await page.getByRole("button", { name: "More actions: roadmap" }).click();
      await page.getByRole("menuitem", { name: "Delete" }).click();
      await notice(page, "Deleted “roadmap”");
      await page.locator(".glossary-row", { hasText: "路线图" }).waitFor({ state: "detached" });
      await shot(page, "glossary-edited");
    }));
});
