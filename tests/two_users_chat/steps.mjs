// What every two-user scenario module uses to find elements and to name
// the step a failure happened in.

/** Elements by test id, under a page or another locator. */
export const byTestId = (scope, id) => scope.locator(`[data-testid="${id}"]`);

/** Runs one named step of a scenario; a failure's message starts with the name. */
export async function step(name, body) {
  try {
    return await body();
  } catch (e) {
    e.message = `${name}: ${e.message}`;
    throw e;
  }
}
