// OpenCode plugin implementation: the system's MCP server entry does the work;
// the plugin keeps the options it was built with so the host can show them.
export function createNativeNimbraPluginV2(options = {}) {
  const settings = Object.freeze({...options});
  return async () => ({settings});
}
