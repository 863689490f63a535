// The getting-started checklist: the four first steps of the current
// identity, each a button that starts its step until the step is done.
import type { ComponentType } from 'react';
import { MdAccountCircle, MdCheckCircle, MdChatBubbleOutline, MdChevronRight, MdDevices, MdPersonAdd } from 'react-icons/md';
import { askSorv } from '../features/admin/ask-sorv';
import { useGettingStarted, type GettingStartedView } from '../getting-started';
import { useT } from '../i18n';
import { useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { DiscussionComposer } from './discussion-composer';
import { ProfileEdit } from './profile-edit';

interface Step {
  key: 'profile' | 'contacts' | 'hosts' | 'discussion';
  open: (v: GettingStartedView) => boolean;
  icon: ComponentType<{ className?: string; 'aria-hidden'?: boolean }>;
}

const STEPS: readonly Step[] = [
  { key: 'profile', open: (v) => v.needProfile, icon: MdAccountCircle },
  { key: 'contacts', open: (v) => v.needContacts, icon: MdPersonAdd },
  { key: 'hosts', open: (v) => v.needHost, icon: MdDevices },
  { key: 'discussion', open: (v) => v.needDiscussion, icon: MdChatBubbleOutline },
];

export function GettingStarted({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const identity = store((s) => s.identity);
  const steps = useGettingStarted(store);
  if (!identity) return null;
  const name = identity.name ?? '';

  const press = (key: Step['key']) => {
    const { modal } = useViewStore.getState();
    switch (key) {
      case 'profile':
        return modal.open(<ProfileEdit uid={identity.uid} />);
      case 'contacts':
        return void askSorv(store, 'identity.contact', identity.uid);
      case 'hosts':
        return void askSorv(store, 'identity.join', identity.uid);
      case 'discussion':
        return modal.open(<DiscussionComposer />);
    }
  };

  return (
    <section className="getting-started" data-testid="getting-started">
      <h2>{tr('gettingStarted.welcome', { name })}</h2>
      <p className="getting-started-lead">{tr('gettingStarted.lead')}</p>
      <ul className="getting-started-steps">
        {STEPS.map((step) => {
          const done = !step.open(steps);
          const Icon = done ? MdCheckCircle : step.icon;
          return (
            <li key={step.key}>
              <button
                type="button"
                className={done ? 'getting-started-step done' : 'getting-started-step'}
                disabled={done}
                data-done={done ? 'true' : 'false'}
                data-testid={`getting-started-${step.key}`}
                onClick={() => press(step.key)}
              >
                <Icon className="getting-started-icon" aria-hidden />
                <span className="getting-started-text">
                  <span className="getting-started-title">{tr(`gettingStarted.${step.key}.title`)}</span>
                  <span className="getting-started-detail">{tr(`gettingStarted.${step.key}.detail`, { name })}</span>
                </span>
                {!done && <MdChevronRight className="getting-started-chevron" aria-hidden />}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
