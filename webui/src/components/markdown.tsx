// Messages and comments as Markdown: CommonMark without extensions, raw
// HTML shown as text, script addresses emptied, links in a new window.
// Pictures load only from this device's media routes: an image from any
// other host would tell that host when the message was read, so it is
// drawn as a link the reader may open.
import ReactMarkdown, { defaultUrlTransform, type Components } from 'react-markdown';
import { useMainStore } from '../store/main-store';
import { isMediaImage } from '../media/media-url';

export function Markdown({ text, className }: { text: string; className?: string }) {
  const backend = useMainStore((s) => s.backend);
  const components: Components = {
    a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noopener noreferrer" />,
    img: ({ node: _node, src, alt, title }) => {
      const address = typeof src === 'string' ? src : '';
      if (isMediaImage(address, backend.base)) return <img src={address} alt={alt} title={title} />;
      return (
        <a href={address || undefined} target="_blank" rel="noopener noreferrer" title={alt}>
          {address}
        </a>
      );
    },
  };
  return (
    <div className={className}>
      <ReactMarkdown urlTransform={(url) => backend.transformImageUri(defaultUrlTransform(url))} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
