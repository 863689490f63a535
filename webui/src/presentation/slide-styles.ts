// The look of the slide kinds. The viewer adds this sheet while it is shown;
// the tone colours arrive through the custom properties of each card's style.
export const SLIDE_STYLES = `
.tone-card h2 { font-size: 36px; font-weight: 700; color: var(--tone-heading); margin-bottom: 16px; }
.tone-card p { font-size: 22px; line-height: 1.7; color: #999; }
.tone-card p + p { margin-top: 16px; }
.tone-card .em { color: var(--tone-emphasis); font-weight: 600; }
.tone-card code { font-family: 'JetBrains Mono', monospace; font-size: 15px; background: rgba(255,255,255,0.05); padding: 1px 6px; border-radius: 3px; }
.tone-card .items { list-style: none; margin-top: 16px; }
.tone-card .items li { padding: 8px 0; border-bottom: 1px solid rgba(255,255,255,0.05); font-size: 20px; line-height: 1.4; color: #aaa; display: flex; gap: 16px; }
.tone-card .items li:last-child { border-bottom: none; }
.tone-card .items li > span:first-child { flex: 1; }
.tone-card .items .tag { font-size: 13px; font-family: monospace; padding: 2px 8px; border-radius: 4px; white-space: nowrap; background: rgba(255,255,255,0.05); color: var(--tone-heading); }
.tone-card .items li.check > span:first-child::before { content: '\\2713 '; color: var(--tone-heading); font-weight: 700; }
.tone-card .items li.cross > span:first-child::before { content: '\\00D7 '; color: var(--tone-heading); font-weight: 700; }
.tone-card .items li.strike { color: #555; text-decoration: line-through; text-decoration-color: rgba(255,255,255,0.12); }
.code-card .subtitle { font-size: 18px; color: #556; margin-bottom: 20px; }
.code-card pre { margin: 0; border-radius: 10px; font-size: 15px; line-height: 1.6; padding: 20px; background: rgba(0,0,0,0.4) !important; border: 1px solid rgba(255,255,255,0.06); }
.code-card pre code { font-family: monospace; font-size: 15px; background: none; padding: 0; }
.code-card pre + p { margin-top: 20px; }
.compare-card .row, .numbers-card .row { display: flex; gap: 16px; align-items: baseline; padding: 12px 0; border-bottom: 1px solid rgba(255,255,255,0.05); font-size: 19px; line-height: 1.5; }
.compare-card .row:last-child, .numbers-card .row:last-child { border-bottom: none; }
.compare-card .row-header { color: #555; font-size: 14px; font-family: monospace; text-transform: uppercase; letter-spacing: 0.08em; padding-bottom: 14px; border-bottom-color: rgba(255,255,255,0.08); }
.compare-card .topic { flex: 0 0 160px; color: #666; font-size: 16px; }
.compare-card .before { flex: 1; color: #996655; }
.compare-card .after { flex: 1; color: #55aa88; }
.numbers-card .row { padding: 10px 0; }
.numbers-card .row-header { color: #666; font-size: 14px; font-family: monospace; text-transform: uppercase; letter-spacing: 0.08em; padding-bottom: 12px; border-bottom-color: rgba(255,255,255,0.08); }
.numbers-card .label { flex: 1.2; color: #999; }
.numbers-card .old { flex: 0.8; text-align: right; font-size: 16px; font-family: monospace; color: #aa7744; }
.numbers-card .new { flex: 0.8; text-align: right; font-size: 16px; font-family: monospace; color: #55cc99; }
.numbers-card .row-total { border-top: 2px solid rgba(255,255,255,0.1); padding-top: 14px; margin-top: 4px; font-weight: 700; }
.numbers-card .row-total .label { color: #ccc; }
.numbers-card .row-total .old { color: #ee7755; }
.numbers-card .row-total .new { color: #55cc99; }
.numbers-card .note { margin-top: 20px; font-size: 16px; color: #555; font-style: italic; }
.bar-row { display: flex; align-items: center; gap: 16px; margin-bottom: 14px; }
.bar-label { flex: 0 0 180px; font-size: 17px; color: #999; text-align: right; }
.bar-track { flex: 1; height: 28px; background: rgba(255,255,255,0.03); border-radius: 6px; overflow: hidden; }
.bar-fill { height: 100%; border-radius: 6px; display: flex; align-items: center; padding-left: 10px; font-size: 13px; font-family: monospace; color: rgba(255,255,255,0.8); }
.image-slide { text-align: center; }
.statement { text-align: center; width: 1400px; padding: 0; }
.statement h1 { font-size: 64px; font-weight: 900; line-height: 1.2; }
.statement p { font-size: 28px; font-weight: 300; color: #888; margin-top: 24px; line-height: 1.6; }
.statement .em { font-weight: 600; color: var(--tone-emphasis, #ccc); }
.group-label h1 { font-size: 160px; letter-spacing: -4px; }
`;
