// Steps on the Sorv dashboard's page that more than one suite takes, as a
// user takes them. A dashboard here is { name, page, errors }: the name of
// the user's identity, the dashboard's page and the errors that page threw.
// Every wait is bounded; a failed one shows what the page and every process
// said.
import { STEP, logs } from './processes.mjs';

/** The dashboard's page on its start URL (its token signs `context` in), showing the user's identity. */
export async function openDashboard(context, url, name) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(url);
  await page.locator(`[data-testid="dashboard-identity-${name}"]`).waitFor({ timeout: STEP });
  return { name, page, errors };
}

export const shows = (d, testid) => d.page.locator(`[data-testid="${testid}"]`).waitFor({ timeout: STEP });

// Waits for a condition in the dashboard's page.
export async function until(d, check, arg, what) {
  try {
    await d.page.waitForFunction(check, arg, { timeout: STEP });
  } catch (e) {
    const shown = await d.page.evaluate(() => document.body.innerText).catch(() => '');
    throw new Error(`${d.name}'s page: no ${what}: ${e.message}\npage errors: ${d.errors.join('\n')}\npage:\n${shown}\n${logs()}`);
  }
}

/** The element's text once it equals `text`. */
export const says = (d, testid, text) => until(d, (([id, want]) =>
  document.querySelector(`[data-testid="${id}"]`)?.textContent === want), [testid, text], `"${text}" in ${testid}`);

/**
 * The identity's document as text to copy (base64), from This device. A
 * request by identity document goes to the transports the document names;
 * an identity may name one a moment after it is made (a relay, once it
 * serves the identity), so the document is exported again until its bytes
 * hold `naming`.
 */
export async function exportDocument(d, identity, naming) {
  await d.page.click('[data-testid="dashboard-tab-device"]');
  const deadline = Date.now() + STEP;
  for (;;) {
    await d.page.click(`[data-testid="dashboard-export-${identity}"]`);
    const text = await d.page.locator(`[data-testid="dashboard-export-text-${identity}"]`).inputValue({ timeout: STEP });
    if (Buffer.from(text, 'base64').includes(naming)) return text;
    if (Date.now() > deadline) throw new Error(`${identity}'s document names no ${naming} within ${STEP} ms\n${logs()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * From People, a contact request to the owner of a document given as pasted
 * text or as a file; once the request has reached them, it waits for their
 * answer.
 */
export async function requestByDocument(d, { text, file }, owner) {
  await d.page.click('[data-testid="dashboard-tab-people"]');
  if (file) {
    await d.page.setInputFiles('[data-testid="dashboard-document-file"]', file);
  } else {
    await d.page.fill('[data-testid="dashboard-document-text"]', text);
    await d.page.click('[data-testid="dashboard-document-request"]');
  }
  await says(d, `dashboard-sent-${owner}`, `${owner}: waiting for their answer`);
}

/** From People, accepts the contact request `from` sent, once it is there. */
export async function acceptRequest(d, from) {
  await d.page.click('[data-testid="dashboard-tab-people"]');
  await shows(d, `dashboard-accept-${from}`);
  await d.page.click(`[data-testid="dashboard-accept-${from}"]`);
}

/** Opens the People page of the user's `quorin`. */
export async function openPeople(quorinPage) {
  await quorinPage.locator('[data-testid="nav-people"]').click({ timeout: STEP });
  await quorinPage.locator('[data-testid="people-page"]').waitFor({ timeout: STEP });
}

/** The open People page of the user's `quorin` comes to list `name` among the contacts, without being asked to look again. */
export const peopleLists = (quorinPage, name) =>
  quorinPage.locator(`[data-testid="people-page"] [data-testid="contact-${name}"]`).waitFor({ timeout: STEP });
