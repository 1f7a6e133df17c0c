// The one place that names the window shell's internal object; tests put their own there.
const SHELL_OBJECT = '__QB_SHELL__';

export async function invoke(cmd, args = {}, options) {
  const shell = window[SHELL_OBJECT];
  if (!shell || typeof shell.invoke !== 'function') {
    throw new Error('window.' + SHELL_OBJECT + ' is not available');
  }
  return shell.invoke(cmd, args, options);
}

export async function open(options = {}) {
  if (typeof options === 'object') {
    Object.freeze(options);
  }
  return invoke('plugin:dialog|open', { options });
}
