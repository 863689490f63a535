// Alice lends Bob storage; Bob backs up to her with new words checked, sees
// the backup kept at her, she sees what it takes of the grant, and Bob
// restores from it with his words.
import assert from 'node:assert/strict';

const GIB_TEXT = '1.0 GB';

export async function backupAtAContact({ alice, bob }, { byTestId, step }) {
  const open = async (user, section, body) => {
    await byTestId(user.page, 'nav-settings').click();
    await byTestId(user.page, 'settings-general').click();
    await byTestId(user.page, `settings-${section}`).click();
    await byTestId(user.page, body).waitFor({ timeout: step });
  };
  for (const user of [alice, bob]) {
    await byTestId(user.page, 'nav-settings').click();
    await byTestId(user.page, 'settings-general').click();
    await byTestId(user.page, 'feature-backup').check();
  }

  await open(alice, 'storage', 'lending-settings');
  await byTestId(alice.page, 'lending-contact').selectOption(bob.uid);
  await byTestId(alice.page, 'lending-size').fill('1');
  await byTestId(alice.page, 'lending-add').click();
  const usage = byTestId(alice.page, 'lending-usage');
  await usage.filter({ hasText: `0 B used of ${GIB_TEXT}` }).waitFor({ timeout: step });

  // Bob's device asks the online devices of his contacts when the section opens.
  const toAlice = byTestId(bob.page, 'backup-to-contact');
  const until = Date.now() + step;
  for (;;) {
    await open(bob, 'backup', 'backup-settings');
    if (await toAlice.waitFor({ timeout: 5000 }).then(() => true, () => false)) break;
    assert.ok(Date.now() < until, 'Bob sees no lender');
  }
  assert.equal(await toAlice.textContent(), 'Back up to Alice');
  assert.equal(await toAlice.getAttribute('title'), `0 B of ${GIB_TEXT} used`);

  await toAlice.click();
  const list = byTestId(bob.page, 'backup-words').locator('ol li');
  await list.nth(11).waitFor({ timeout: step });
  const words = await list.allTextContents();
  assert.equal(words.length, 12);
  await byTestId(bob.page, 'backup-words-done').click();
  const asked = await bob.page
    .locator('[data-testid^="backup-check-word-"]')
    .evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-testid').slice('backup-check-word-'.length)) - 1));
  for (const p of asked) await byTestId(bob.page, `backup-check-word-${p + 1}`).fill(words[p]);
  await byTestId(bob.page, 'backup-check-confirm').click();
  const toast = byTestId(bob.page, 'toast-success').filter({ hasText: /^Backup \(.+\) stored with Alice$/ });
  await toast.waitFor({ timeout: step });
  const size = (await toast.textContent()).match(/^Backup \((.+)\) stored with Alice$/)[1];

  const row = byTestId(bob.page, 'restore-from-contact');
  await row.first().waitFor({ timeout: step });
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('[data-testid="backup-row-where"]').textContent(), 'at Alice');
  assert.equal(await row.isEnabled(), true);

  await open(alice, 'storage', 'lending-settings');
  await usage.filter({ hasText: `${size} used of ${GIB_TEXT}` }).waitFor({ timeout: step });

  await row.click();
  await byTestId(bob.page, 'backup-phrase').fill(words.join(' '));
  await byTestId(bob.page, 'backup-phrase-submit').click();
  await byTestId(bob.page, 'restore-documents').waitFor({ timeout: step });
  assert.match(await byTestId(bob.page, 'restore-documents').textContent(), /^Documents restored(, as of .+)?: \d+ added, \d+ already here\.$/);
  await byTestId(bob.page, 'restore-files')
    .filter({ hasText: /^Files: \d+ added, \d+ already here\.$/ })
    .waitFor({ timeout: step });
  assert.equal(await byTestId(bob.page, 'backup-error').count(), 0);
}
