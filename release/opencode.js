// OpenCode plugin implementation: a server plugin (OpenCode 1.x loads it from
// the plugin list of opencode.json) that observes the host's session,
// message and tool events and records them in the work history through the
// release executable's host channel, one connection per host process.
import { openCodeHooks } from './host-adapters/shared/opencode.mjs';

export function createNativeNimbraPlugin(options = {}) {
    const settings = Object.freeze({...options});
    return async (input) => ({settings, ...openCodeHooks(settings, input)});
}
