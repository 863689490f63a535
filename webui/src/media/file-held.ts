// Whether a file's bytes are on this device, asked again whenever its
// download changes state. An error answer means "not here"; only a call that
// throws is a failure of the check itself.
import { useEffect, useState } from 'react';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { getFile } from '../features/files/api';

export interface FileHeld {
  held: boolean;
  checkError: boolean;
  /** An answer (or a failure) came for this hash. */
  checked: boolean;
}

export function useFileHeld(hex: string, status: string): FileHeld {
  const rpc = useMainStore((s) => s.rpc);
  const [answer, setAnswer] = useState<{ hex: string; held: boolean; checkError: boolean; checked: boolean }>({ hex, held: false, checkError: false, checked: false });
  useEffect(() => {
    if (!rpc) return;
    let live = true;
    getFile(rpc, Identifier.fromHex(hex)).then(
      ([err, info]) => {
        if (live) setAnswer({ hex, held: !err && info?.content === true, checkError: false, checked: true });
      },
      (e) => {
        console.error('Error checking file status:', e);
        if (live) setAnswer({ hex, held: false, checkError: true, checked: true });
      },
    );
    return () => {
      live = false;
    };
  }, [rpc, hex, status]);
  return answer.hex === hex ? { held: answer.held, checkError: answer.checkError, checked: answer.checked } : { held: false, checkError: false, checked: false };
}
