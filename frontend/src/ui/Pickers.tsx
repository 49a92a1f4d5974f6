// The organization and workspace pickers, shared by the wizard's second step
// and the Workspace panel: the lists the service relays, a Retry when they
// failed, and long names that end in an ellipsis.
import {
  chooseOrganization,
  chooseWorkspace,
  listsFailed,
  organizations,
  orgInUse,
  retryLists,
  selectsLocked,
  workspaceInUseNow,
  workspaces,
} from "../state/wizard";
import { Button } from "./bits";

type Named = { slug: string; name: string };

/** The full text of the chosen option, for the select's title: long names end in an ellipsis. */
function optionText(list: readonly Named[] | null, slug: string | undefined): string | undefined {
  if (slug === undefined) return undefined;
  const item = (list ?? []).find((entry) => entry.slug === slug);
  return item ? `${item.name} (${item.slug})` : slug;
}

/**
 * A select named by its label alone. The engine draws a select's text without
 * an ellipsis, so the chosen option is shown by a face laid over it that ends
 * in one; the full text is the select's title.
 */
function Picker(props: {
  id: string;
  label: string;
  list: readonly Named[] | null;
  value: string | undefined;
  placeholder: string;
  disabled: boolean;
  onChoose: (slug: string) => void;
}) {
  const { id, list, value } = props;
  const listed = list ?? [];
  const shown = optionText(list, value) ?? props.placeholder;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <div class="picker">
        <select
          id={id}
          title={optionText(list, value)}
          value={value ?? ""}
          disabled={props.disabled}
          onChange={(event) => props.onChoose(event.currentTarget.value)}
        >
          {value === undefined && <option value="">{props.placeholder}</option>}
          {listed.map((item) => (
            <option key={item.slug} value={item.slug} title={`${item.name} (${item.slug})`}>
              {item.name} ({item.slug})
            </option>
          ))}
          {value !== undefined && !listed.some((item) => item.slug === value) && <option value={value}>{value}</option>}
        </select>
        <span class="picker-face" aria-hidden="true">
          {shown}
        </span>
      </div>
    </div>
  );
}

/** Both pickers and, while the lists could not be read, their Retry; the caller's row holds them. */
export function OrgWorkspacePickers() {
  const orgList = organizations.value;
  const workspaceList = workspaces.value;
  const locked = selectsLocked.value;
  return (
    <>
      <Picker
        id="org"
        label="Organization"
        list={orgList}
        value={orgInUse.value}
        placeholder="Pick an organization…"
        disabled={locked || orgList === null}
        onChoose={chooseOrganization}
      />
      <Picker
        id="workspace"
        label="Workspace"
        list={workspaceList}
        value={workspaceInUseNow.value}
        placeholder="Pick a workspace…"
        disabled={locked || workspaceList === null}
        onChoose={chooseWorkspace}
      />
      {listsFailed.value && (
        <Button variant="quiet" disabled={locked} onClick={retryLists}>
          Retry
        </Button>
      )}
    </>
  );
}
