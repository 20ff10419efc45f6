// Work adapter plugin of DeepSeek Harness. The host mounts it with the config
// the installation wrote ({executable, configPath} or {executable,
// dataDirectory}); it observes the host's session log events and records them
// in the work history through the release executable's host channel.
import { observeDeepSeekHarness } from '../shared/deepseek.mjs';

export const name = 'nimbra-work';

export function apply(ctx, config = {}) {
    observeDeepSeekHarness(ctx, config);
}

export default { name, apply };
