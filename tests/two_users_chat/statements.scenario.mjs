// Alice and Bob saying things about a post in the forum they both follow:
// Alice's agreement with her own post, then Bob's, count on both pages once
// the forum sync has carried them, Bob's "Worth reading" shows on Alice's post with his
// name, Bob's private note about Alice shows only on his page, and his undo
// takes the label away on both.
//
// Goes on from the forums scenario: both users follow "T" and have its post
// list open; Alice's post "See" is there for both. Each step names itself in
// its failure.
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';
import { ok } from '../support/page_probe.mjs';

const TITLE = 'T';
const DESCRIPTION = 'Trips and talk';
const NOTE = 'Met her at the station';

const short = (hex) => hex.slice(0, 8);


const post = (user) => byTestId(user.page, 'forum-post');
// The post's own score bar and chips; the comments below have theirs.
const scoreValue = (user) => byTestId(post(user), 'forum-score-value').first();
const chip = (user, label) => byTestId(byTestId(post(user), 'forum-statement-chips'), `forum-label-chip-${label}`);
const sheet = (user) => byTestId(user.page, 'forum-quick-sheet');

// Waits until the element's whole text is `text`.
async function reads(locator, text, what) {
  await locator.filter({ hasText: new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }).waitFor({ timeout: STEP });
  assert.equal(await locator.textContent(), text, what);
}

async function openSheet(user) {
  await byTestId(post(user), 'forum-moderate').first().click();
  await sheet(user).waitFor({ timeout: STEP });
}

async function closeSheet(user) {
  await byTestId(sheet(user), 'forum-sheet-close').click();
  await sheet(user).waitFor({ state: 'detached', timeout: STEP });
}

export async function statementsScenario({ alice, bob }) {
  const { key } = await ok(alice.page, 'forum.key', [{ title: TITLE, description: DESCRIPTION }]);
  const posts = await ok(alice.page, 'forum.posts', [{ uid: { hex: alice.uid }, key, limit: 200 }]);
  const see = posts.find((p) => p.title === 'See');
  assert.ok(see, `Alice holds "See": ${JSON.stringify(posts.map((p) => p.title))}`);
  const hash = see.hash.hex;

  await step('both open Alice\'s post "See"', async () => {
    for (const user of [alice, bob]) {
      await byTestId(byTestId(user.page, 'forum-posts'), `forum-post-${short(hash)}`).click({ timeout: STEP });
      await post(user).waitFor({ timeout: STEP });
      await reads(scoreValue(user), '0', user.name);
    }
  });

  await step('Alice\'s ▲ on her post makes the score 1 on both pages', async () => {
    await byTestId(post(alice), 'forum-score-up').first().click();
    for (const user of [alice, bob]) await reads(scoreValue(user), '1', user.name);
    assert.equal(await byTestId(post(alice), 'forum-score-up').first().getAttribute('aria-pressed'), 'true');
    assert.equal(await byTestId(post(bob), 'forum-score-up').first().getAttribute('aria-pressed'), 'false');
  });

  await step('Bob\'s ▲ on her post makes it 2 on both pages', async () => {
    await byTestId(post(bob), 'forum-score-up').first().click();
    for (const user of [bob, alice]) await reads(scoreValue(user), '2', user.name);
    assert.equal(await byTestId(post(bob), 'forum-score-up').first().getAttribute('aria-pressed'), 'true');
  });

  await step('Bob labels it "Worth reading" and Alice\'s chip names him', async () => {
    await openSheet(bob);
    const option = byTestId(sheet(bob), 'forum-sheet-label-worth_reading');
    await option.click();
    // The sheet shows the label as his once his program says it changed.
    await sheet(bob).locator('[data-testid="forum-sheet-label-worth_reading"][aria-pressed="true"]').waitFor({ timeout: STEP });
    await closeSheet(bob);
    await reads(chip(bob, 'worth_reading'), 'Worth reading 1', 'Bob');
    await reads(chip(alice, 'worth_reading'), 'Worth reading 1 · Bob', 'Alice');
  });

  let note;
  await step('Bob\'s note on Alice, for himself, shows his notes marker', async () => {
    await openSheet(bob);
    assert.equal(await byTestId(sheet(bob), 'forum-sheet-share-note').inputValue(), 'self');
    const input = byTestId(sheet(bob), 'forum-sheet-new-note-input');
    await input.fill(NOTE);
    await byTestId(sheet(bob), 'forum-sheet-note-save').click();
    await byTestId(sheet(bob), 'forum-sheet-notes').filter({ hasText: NOTE }).waitFor({ timeout: STEP });
    assert.equal(await input.inputValue(), '');
    await closeSheet(bob);
    const marker = byTestId(post(bob), 'forum-notes-marker');
    await reads(marker, '1 note', 'Bob');
    assert.equal(await marker.getAttribute('title'), NOTE);
    const notes = await ok(bob.page, 'forum.notes', [{ uid: { hex: bob.uid }, key, subject: { hex: alice.uid } }]);
    assert.equal(notes.length, 1, JSON.stringify(notes));
    note = notes[0].hash.hex;
  });

  await step('Bob\'s undo removes his chip on both pages, and his note never reached Alice', async () => {
    await byTestId(chip(bob, 'worth_reading'), 'forum-statement-undo').click();
    for (const user of [bob, alice]) await chip(user, 'worth_reading').waitFor({ state: 'detached', timeout: STEP });
    // The undo reached Alice by a sync after the note was made; the note did not.
    assert.notEqual(await ok(bob.page, 'document.get', [{ hex: note }]), null);
    assert.equal(await ok(alice.page, 'document.get', [{ hex: note }]), null);
    assert.equal(await byTestId(post(alice), 'forum-notes-marker').count(), 0);
    assert.equal(await post(alice).getByText(NOTE).count(), 0);
    await reads(scoreValue(bob), '2', 'Bob');
  });
}
