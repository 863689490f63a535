// Alice and Bob in one forum: Alice starts "T", Bob follows the same title
// and description, Alice's post reaches Bob by the forum sync, Bob's comment
// reaches Alice, Alice withdraws her post, and a link to Bob's comment in a
// new post of Alice's opens the commented post at that comment for both.
//
// Runs on the suite's one launcher run, after the chat scenarios; it needs
// nothing of theirs. Each step names itself in its failure.
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';
import { ok } from '../support/page_probe.mjs';

const TITLE = 'T';
const DESCRIPTION = 'Trips and talk';

const byAction = (scope, id) => scope.locator(`[data-action="${id}"]`);
const short = (hex) => hex.slice(0, 8);


// Forums are a beta feature: each user turns it on in the settings' General
// section (the settings reopen at the section an earlier scenario left open).
async function showForums(user) {
  await byTestId(user.page, 'nav-settings').click();
  await byTestId(user.page, 'settings-general').click();
  await byTestId(user.page, 'feature-forums').check({ timeout: STEP });
  await byTestId(user.page, 'nav-forums').click();
  await byTestId(user.page, 'forums-page').waitFor({ timeout: STEP });
}

// The post row in the open forum's list, once the list shows it.
const postRow = (user, hash) => byTestId(byTestId(user.page, 'forum-posts'), `forum-post-${short(hash)}`);

async function publish(user, title, body) {
  await byAction(user.page, 'forum.post.create').click();
  const dialog = byTestId(user.page, 'forum-post-dialog');
  await byTestId(dialog, 'forum-post-title-input').fill(title);
  await byTestId(dialog, 'forum-post-body-input').fill(body);
  await byAction(dialog, 'form.submit').click();
  await dialog.waitFor({ state: 'detached', timeout: STEP });
}

// The hash of the user's newest post of that title in the forum, as their program lists it.
async function postHash(user, key, title) {
  const posts = await ok(user.page, 'forum.posts', [{ uid: { hex: user.uid }, key: { hex: key }, limit: 200 }]);
  const found = posts.find((p) => p.title === title);
  assert.ok(found, `${user.name} holds "${title}": ${JSON.stringify(posts.map((p) => p.title))}`);
  return found.hash.hex;
}

export async function forumsScenario({ alice, bob }) {
  let key;
  let hello;
  let comment;

  await step('Alice creates forum "T"', async () => {
    for (const user of [alice, bob]) await showForums(user);
    await byAction(alice.page, 'forum.create').click();
    const dialog = byTestId(alice.page, 'forum-create-dialog');
    await byTestId(dialog, 'forum-title-input').fill(TITLE);
    await byTestId(dialog, 'forum-description-input').fill(DESCRIPTION);
    await byAction(dialog, 'form.submit').click();
    await byTestId(alice.page, 'toast-success').filter({ hasText: 'Forum “T” created' }).waitFor({ timeout: STEP });
    await dialog.waitFor({ state: 'detached', timeout: STEP });
    ({ key } = await ok(alice.page, 'forum.key', [{ title: TITLE, description: DESCRIPTION }]));
    key = key.hex;
    await byTestId(alice.page, `forum-${short(key)}`).waitFor({ timeout: STEP });
  });

  await step('Bob follows the same title and description', async () => {
    const named = await ok(bob.page, 'forum.key', [{ title: TITLE, description: DESCRIPTION }]);
    assert.equal(named.key.hex, key);
    await ok(bob.page, 'forum.follow', [{ uid: { hex: bob.uid }, title: TITLE, description: DESCRIPTION, license: named.license }]);
    await byTestId(bob.page, `forum-${short(key)}`).waitFor({ timeout: STEP });
  });

  await step('Alice\'s post "Hello" reaches Bob\'s forum view', async () => {
    await byTestId(alice.page, `forum-${short(key)}`).click();
    await publish(alice, 'Hello', 'First post');
    hello = await postHash(alice, key, 'Hello');
    await postRow(alice, hello).waitFor({ timeout: STEP });
    await byTestId(bob.page, `forum-${short(key)}`).click();
    await postRow(bob, hello).filter({ hasText: 'Hello' }).waitFor({ timeout: STEP });
  });

  await step('Bob comments and Alice\'s post view shows it', async () => {
    await postRow(bob, hello).click();
    const box = byTestId(bob.page, 'forum-comment-box');
    await byTestId(box, 'forum-comment-box-input').fill('Nice one');
    await byAction(box, 'forum.comment.send').click();
    // The box empties once the comment is stored.
    await bob.page.waitForFunction(
      () => document.querySelector('[data-testid="forum-comment-box-input"]')?.value === '', null, { timeout: STEP });
    const comments = await ok(bob.page, 'forum.comments', [{ uid: { hex: bob.uid }, post: { hex: hello } }]);
    assert.equal(comments.length, 1, JSON.stringify(comments));
    comment = comments[0].hash.hex;
    await byTestId(bob.page, `forum-comment-${short(comment)}`).waitFor({ timeout: STEP });
    await postRow(alice, hello).click();
    await byTestId(alice.page, `forum-comment-${short(comment)}`).filter({ hasText: 'Nice one' }).waitFor({ timeout: STEP });
  });

  await step('Alice withdraws the post and Bob\'s list shows "withdrawn by author"', async () => {
    await byAction(alice.page, 'forum.post.withdraw').click();
    await byTestId(alice.page, 'confirm-confirm').click();
    await byTestId(bob.page, 'forum-post-back').click();
    await postRow(bob, hello).filter({ hasText: 'withdrawn by author' }).waitFor({ timeout: STEP });
    assert.equal(await postRow(bob, hello).filter({ hasText: 'Hello' }).count(), 0);
  });

  await step('a link to Bob\'s comment in Alice\'s new post opens the post at that comment for both', async () => {
    await byTestId(alice.page, 'forum-post-back').click();
    await publish(alice, 'See', `Read this: sorv:${comment}`);
    const see = await postHash(alice, key, 'See');
    for (const user of [alice, bob]) {
      await postRow(user, see).click({ timeout: STEP });
      await byTestId(byTestId(user.page, 'forum-post'), 'forum-link-open').click({ timeout: STEP });
      const marked = byTestId(user.page, `forum-comment-${short(comment)}`);
      await marked.and(user.page.locator('[data-highlight]')).waitFor({ timeout: STEP });
      // The link led to the commented post, which Alice withdrew.
      await byTestId(user.page, 'forum-post').filter({ hasText: 'withdrawn by author' }).waitFor({ timeout: STEP });
      await byTestId(user.page, 'forum-post-back').click();
    }
  });
}
