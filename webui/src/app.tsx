// The application root. Until the shell with its splash and navigation is
// built, it shows the application icon the splash will carry.
export function App() {
  return (
    <main data-testid="app-start">
      <img src="/quorin-icon.png" alt="Quorin" width={128} height={128} />
    </main>
  );
}
