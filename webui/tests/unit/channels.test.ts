// The channel and video-post forms' rules: the order of the form's checks,
// tags, the durations a post shows, what a channel's capabilities offer, and
// the comment discussion a new post gets.
import { describe, expect, it } from 'vitest';
import { channelPermissions } from '../../src/components/channel-detail';
import { formatDuration } from '../../src/components/video-post';
import { postDiscussion, videoPostProblem, withTag, type SubmitState } from '../../src/components/video-post-composer';
import { Identifier, toHex } from '../../src/rpc/identifier';

describe('video post form', () => {
  const ready: SubmitState = { title: 'Naps', description: 'Long naps', hasVideo: true, hasChannel: true, signedIn: true, connected: true, editing: false };
  const cases: [string, Partial<SubmitState>, string | null][] = [
    ['everything there', {}, null],
    ['a blank title before anything else', { title: '  ', hasChannel: false, signedIn: false, connected: false }, 'video.composer.error.required'],
    ['a blank description', { description: ' ' }, 'video.composer.error.required'],
    ['no video', { hasVideo: false }, 'video.composer.error.required'],
    ['no channel before the identity', { hasChannel: false, signedIn: false }, 'video.composer.error.noChannel'],
    ['no identity before the connection', { signedIn: false, connected: false }, 'video.composer.error.notLoggedInCreate'],
    ['no identity while editing', { signedIn: false, editing: true }, 'video.composer.error.notLoggedInEdit'],
    ['no connection', { connected: false }, 'video.composer.error.notConnected'],
  ];
  it.each(cases)('%s', (_, change, problem) => {
    expect(videoPostProblem({ ...ready, ...change })).toBe(problem);
  });

  it('adds a tag trimmed and once', () => {
    expect(withTag([], 'cats')).toEqual(['cats']);
    expect(withTag(['cats'], ' cats ')).toEqual(['cats']);
    expect(withTag(['cats'], '   ')).toEqual(['cats']);
    expect(withTag(['cats'], ' dogs')).toEqual(['cats', 'dogs']);
  });

  it('names the discussion of a new post after its title, within the discussion limit', () => {
    const post = new Identifier(new Uint8Array(32).fill(1));
    const uid = new Identifier(new Uint8Array(32).fill(2));
    const made = postDiscussion('x'.repeat(300), post, uid);
    expect((made.name as string).length).toBe(128);
    expect(toHex(made.parent as Identifier)).toBe(toHex(post));
    expect(made.share).toEqual({ ref: 'parent' });
  });
});

describe('video post', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [60, '1:00'],
    [125, '2:05'],
    [3601.7, '60:01'],
  ])('shows %s seconds as %s', (seconds, shown) => {
    expect(formatDuration(seconds)).toBe(shown);
  });
});

describe('channel panel', () => {
  it('offers only what the capabilities allow, a missing key counting as no', () => {
    expect(channelPermissions(new Map())).toEqual({ canEdit: false, canCreateVideo: false, canTransfer: false });
    expect(
      channelPermissions(
        new Map([
          ['*', true],
          ['$child.videoPost.$create', false],
        ]),
      ),
    ).toEqual({ canEdit: true, canCreateVideo: false, canTransfer: false });
    expect(channelPermissions(new Map([['uid', true]]))).toEqual({ canEdit: false, canCreateVideo: false, canTransfer: true });
  });
});
