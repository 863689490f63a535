// Playback positions' page methods: the backend keeps one position per file
// hash so that a video or a piece of audio resumes where the user stopped.
import type { RpcResult, RpcService } from '../../rpc/service';

/** One saved position, as the backend lists it. */
export interface PlaybackItem {
  hash: string;
  progress: number;
  duration?: number;
  updatedAt?: number;
  name?: string;
  type?: string;
  parentHash?: unknown;
  parentType?: string;
}

/** The saved position in seconds; 0 when none is saved. */
export function getPlaybackPosition(rpc: RpcService, hex: string): Promise<RpcResult<number>> {
  return rpc.request('video.progress.get', [hex]);
}

export function setPlaybackPosition(rpc: RpcService, hex: string, seconds: number, duration: number | undefined): Promise<RpcResult> {
  return rpc.request('video.progress.set', [hex, seconds, { duration }]);
}

/** Positions above 0, most recently saved first. */
export function listPlaybackPositions(rpc: RpcService, limit: number): Promise<RpcResult<PlaybackItem[]>> {
  return rpc.request('video.progress.list', [{ limit }]);
}
