// OpenCode TUI plugin implementation: the server plugin of the same
// installation observes the sessions, so the TUI keeps only the options it
// was built with and opens no second connection.
export function createNativeNimbraPluginV2(options = {}) {
  const settings = Object.freeze({...options});
  return async () => ({settings});
}
