// A video post's row in the chats list: its title selects it, the open
// button shows the whole post beside the list.
import { MdOpenInNew, MdVideoLibrary } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { Identifier } from '../rpc/identifier';
import { useViewStore } from '../store/view-store';
import type { VideoPostDoc } from './video-post-composer';
import { VideoPost } from './video-post';
import './channels.css';

export interface VideoPostDiscussionProps {
  videoPost: VideoPostDoc;
  onSelect?(hash: Identifier): void;
}

export function VideoPostDiscussion({ videoPost, onSelect }: VideoPostDiscussionProps) {
  return (
    <div className="feed-row feed-video-post" data-testid="feed-video-post">
      <MdVideoLibrary aria-hidden="true" />
      <span className="feed-row-text" data-testid="video-post-select" onClick={() => videoPost.hash && onSelect?.(Identifier.from(videoPost.hash))}>
        {videoPost.title ?? ''}
      </span>
      <button
        type="button"
        {...actionAttributes('video.open')}
        data-testid="video-post-open"
        onClick={() => useViewStore.getState().aside.push(<VideoPost videoPost={videoPost} />)}
      >
        <MdOpenInNew aria-hidden="true" />
      </button>
    </div>
  );
}
